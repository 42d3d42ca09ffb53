#pragma once
// The conventions every call to the operator's API shares: the URL rule, the client settings,
// the token header, and the sorting of an outcome into the caller's own messages.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/client_config.hpp"
#include "platform/http.hpp"

namespace tovra {

inline constexpr std::chrono::seconds kOperatorTimeout{15};
// The text of a call to the operator's API that the user called off.
inline constexpr const char* kCancelled = "已取消";
inline constexpr std::chrono::seconds kDownloadTimeout{600};
// Whole-exchange bounds: a call to the operator's API is a small record, so half a minute is ample;
// an installer may be large on a slow line, but not endless.
inline constexpr std::chrono::seconds kOperatorDeadline{30};
inline constexpr std::chrono::seconds kDownloadDeadline{3600};

// Removes every trailing "/" from the base and appends the path; nothing else is looked at, so a
// base with a path prefix keeps it and an empty base gives the path alone.
std::string operator_url(std::string_view api_base, std::string_view path);

// A client for one call: the 15-second time-out and the user's proxy choice.
Result<std::unique_ptr<http::Client>> operator_client(bool bypass_proxy);

// A request to the operator's API: its URL under the configured base, and the configured token
// as X-API-Token, sent also when empty.
http::Request operator_request(const ClientConfig& config, http::Method method,
                               std::string_view path,
                               std::optional<std::string> json_body = std::nullopt);

// The failure texts of one operation whose reply is a JSON record.
struct CallMessages {
    // No reply: the request was not sent or no reply came in time.
    std::function<std::string(const std::string& url, const std::string& cause)> transport;
    // Followed by the status ("404 Not Found"), ": " and the reply text.
    std::string status_prefix;
};

// One call whose reply is a JSON record: the reply text of a 2xx reply, or the operation's
// message. The text is left to the caller's reader.
// `cancelled`, when given, is asked about once a second; true ends the call with "已取消".
Result<std::string> fetch_reply_text(const ClientConfig& config, http::Method method,
                                     std::string_view path, std::optional<std::string> json_body,
                                     const CallMessages& messages,
                                     const std::function<bool()>& cancelled = {});

// One POST whose outcome does not matter (release, bind): every failure is ignored and the
// reply body is not read. `end_by`, when set, ends the exchange at that instant at the latest.
void post_ignoring_outcome(
    const ClientConfig& config, std::string_view path, std::string json_body,
    std::optional<std::chrono::steady_clock::time_point> end_by = std::nullopt);

struct DownloadHandlers {
    // A 2xx reply has arrived, before the first piece. A failure stops the download with its text.
    std::function<Status()> on_start;
    // Each piece of the body, at most http::kMaxPiece bytes, in order. A failure stops the
    // download with its text.
    std::function<Status(std::string_view)> on_piece;
    // Asked about once a second, also while nothing arrives; true ends the download with
    // "下载已取消".
    std::function<bool()> cancelled;
};

// GETs a file from the operator's server with the 600-second time-out, streaming a 2xx body to the
// handlers. Failures: the client's own description when no client can be built;
// "下载安装包失败: " + cause when no reply came; "下载安装包失败 HTTP " + status + ": " + body
// for any other status (an empty body text when even that read fails); "下载中断: " + cause
// when reading the body fails; otherwise the handlers' own texts.
Status download(const ClientConfig& config, std::string_view path,
                const DownloadHandlers& handlers);

}  // namespace tovra
