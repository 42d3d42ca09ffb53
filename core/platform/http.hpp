#pragma once
// One HTTP exchange behind a small interface, so the callers above it (the operator's API, frpc's
// admin API) are the same on every OS: libcurl on POSIX, WinHTTP on Windows. No backend type leaks
// through this header.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tovra::http {

enum class Method { Get, Post };

// Body pieces handed to a reader are never larger than this, so a download never needs more
// memory than one piece.
inline constexpr std::size_t kMaxPiece = 65536;

struct Settings {
    // Bounds the wait for the status line and headers, and separately each read of the body.
    std::chrono::seconds timeout{15};
    // true: no proxy at all, whatever the environment says; false: the proxy variables apply.
    bool bypass_proxy = true;
    // Bounds the whole exchange, so a server that trickles a byte now and then cannot hold the
    // caller for as long as it likes. Zero: no bound beyond `timeout`.
    std::chrono::seconds deadline{0};
    // When set, the exchange is abandoned at this instant whatever the bounds above allow, and
    // one that would begin after it is not sent at all: several exchanges share one end this way.
    std::optional<std::chrono::steady_clock::time_point> end_by;
};

struct BasicAuth {
    std::string user;
    std::string password;
};

struct Request {
    Method method = Method::Get;
    std::string url;
    // Sent with "Content-Type: application/json" when present.
    std::optional<std::string> json_body;
    // Sent as an Authorization header (basic scheme) when present.
    std::optional<BasicAuth> basic_auth;
    // Further headers, each sent also when its value is empty.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct ReplyHead {
    std::uint16_t status = 0;
    std::string content_type;
};

struct Outcome {
    enum class Kind {
        Complete,    // the head and the whole body were received
        NoReply,     // the request could not be sent, or no reply head came in time
        BodyFailed,  // the head arrived, then reading the body failed or stalled
        Stopped,     // a handler asked to stop
    };
    Kind kind = Kind::Complete;
    // The client's description of what went wrong, for NoReply and BodyFailed.
    std::string cause;
    // The time-out or the deadline struck (rather than a refused or broken connection).
    bool timed_out = false;
};

struct ReplyHandlers {
    // Called once, when the final status line and headers are in. false stops the exchange.
    std::function<bool(const ReplyHead&)> on_head;
    // Each piece of the body, in order, at most kMaxPiece bytes. false stops the exchange.
    std::function<bool(std::string_view)> on_piece;
    // Asked about once a second while the exchange runs, also while nothing arrives; true ends
    // it as Stopped. It may be asked on another thread than the caller's.
    std::function<bool()> cancelled;
};

// One client serves one exchange; nothing is kept or reused between operations.
class Client {
  public:
    virtual ~Client() = default;
    // Blocks until the reply is complete, the time-out strikes or a handler stops it. A header
    // value holding control characters (other than tab) fails as NoReply before anything is
    // sent: a configured value (a token) could otherwise inject headers.
    Outcome perform(const Request& request, const ReplyHandlers& handlers);

  protected:
    virtual Outcome perform_checked(const Request& request, const ReplyHandlers& handlers) = 0;
};

// Fails only when the backend cannot be set up; the text is its own description.
Result<std::unique_ptr<Client>> make_client(const Settings& settings);

// A client for a program on this machine (frpc's admin API): plain HTTP to 127.0.0.1 on a port,
// never through a proxy. It keeps nothing loaded between exchanges that a plain socket does not
// need, for a poll that runs all day. A URL of any other form fails as NoReply before anything is
// sent.
Result<std::unique_ptr<Client>> make_loopback_client(const Settings& settings);

// A reply read whole as text is held in memory, so its size is bounded; a longer body fails the
// exchange as BodyFailed instead of being taken in full.
inline constexpr std::size_t kMaxTextBody = 4u << 20;

// A reply read whole as text.
struct TextOutcome {
    enum class Kind { Reply, NoReply, BodyFailed };
    Kind kind = Kind::Reply;
    std::string cause;
    bool timed_out = false;
    std::uint16_t status = 0;
    // The body decoded by the charset of its Content-Type (UTF-8 when none is named);
    // malformed sequences become U+FFFD.
    std::string text;
};
// `cancelled`, when given, is asked about once a second; true ends the exchange as NoReply.
TextOutcome exchange_text(Client& client, const Request& request,
                          const std::function<bool()>& cancelled = {});

// The body decoded as exchange_text does.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// A reply text as it is quoted in a message: whole when short, otherwise its first
// kQuotedBodyBytes (cut at a character boundary) and a mark, so a large body never becomes a
// large message.
inline constexpr std::size_t kQuotedBodyBytes = 512;
std::string quote_body(std::string_view text);

// The charset parameter of a Content-Type value, unquoted; empty when none is named.
std::string charset_of(std::string_view content_type);

// The status of a status line ("HTTP/1.1 404 Not Found" gives 404); 0 when it is not one.
std::uint16_t status_of_line(std::string_view line);

// "404 Not Found"; a number without a standard reason phrase gives "599 <unknown status code>".
std::string status_text(std::uint16_t status);

// The one form of URL a loopback client reaches: "http://127.0.0.1:PORT" followed by nothing or a
// path of visible characters. Anything else gives nullopt, and the client fails the exchange with
// kNotLoopback before anything is sent.
struct LoopbackTarget {
    std::uint16_t port = 0;
    std::string path;
};
std::optional<LoopbackTarget> loopback_target(std::string_view url);
inline constexpr std::string_view kNotLoopback =
    "invalid URL: only http://127.0.0.1:PORT/… is reached this way";

inline bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace tovra::http
