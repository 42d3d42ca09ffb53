#pragma once
// Which frpc a start is about to run: its version as `frpc -v` reports it, whether TOVRA supports
// that release, and what differs between the releases TOVRA supports. Everything that depends on
// frpc's release is declared here, so a new release is one entry in one table.
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.hpp"

namespace tovra {

struct FrpcVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const FrpcVersion&) const = default;
    std::string text() const;  // "0.52.3"
};

// The release's answer to `-v` ("0.52.3", a "v" in front accepted, white space around it);
// nothing when the text is anything else.
std::optional<FrpcVersion> parse_frpc_version(std::string_view output);

// Older releases read only the INI configuration, not the frpc.toml TOVRA writes.
inline constexpr FrpcVersion kMinimumFrpc{0, 52, 0};
// The oldest release the test command runs against; the newest is the pinned one.
inline constexpr FrpcVersion kOldestTestedFrpc{0, 52, 3};
FrpcVersion newest_tested_frpc();

enum class FrpcSupport {
    Tested,    // within the releases the test command runs
    Untested,  // supported, but outside those releases (0.52.0–0.52.2, or newer than pinned)
    TooOld,    // cannot read frpc.toml
};
FrpcSupport support_of(FrpcVersion version);
// "tested", "untested", "too-old".
std::string_view to_string(FrpcSupport support);

// How long `frpc -v` may take before the program counts as not answering: frpc answers at once.
inline constexpr std::chrono::milliseconds kVersionProbeTimeout{5000};

// Runs `program -v` (no configuration, no arguments besides) and reads its version. A program that
// is too old, that answers with anything but a version, or that does not answer within `timeout`
// fails with Cause::FrpcUnsupported and a message naming the path, what was found and the minimum.
Result<FrpcVersion> probe_frpc_version(const std::filesystem::path& program,
                                       std::chrono::milliseconds timeout = kVersionProbeTimeout);

// probe_frpc_version, remembered per program file: the same path with the same size and
// modification time is not asked again; a replaced file is. Only a release is remembered: a
// program refused is asked again at the next start (a busy machine can be slow to answer once,
// and a refused start costs nothing else).
class FrpcVersionCache {
  public:
    using Probe = std::function<Result<FrpcVersion>(const std::filesystem::path&)>;
    explicit FrpcVersionCache(Probe probe = {});
    Result<FrpcVersion> version_of(const std::filesystem::path& program);

  private:
    struct Key {
        std::string path;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type::rep modified = 0;
        auto operator<=>(const Key&) const = default;
    };
    Probe probe_;
    std::mutex mutex_;
    std::map<Key, FrpcVersion> known_;
};

// Whether a line is frpc's echo of one of our own status polls. Each release words it its own way;
// all of them are recognised, so the lines never reach the log whichever frpc runs.
bool is_status_poll_echo(std::string_view line);

}  // namespace tovra
