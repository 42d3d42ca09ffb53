#pragma once
// The engine's state as one record, and its JSON text: the answer of the engine's commands and
// the payload of the status event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cause.hpp"
#include "base/json_strict.hpp"

namespace tovra {

enum class EngineState { Stopped, Starting, Connected, Abnormal };

std::string_view to_string(EngineState state);

// The overall state of the wanted tunnels, worked out once here so every host draws the same.
struct TunnelSummary {
    // "idle" (nothing wanted), "connecting", "running" (all), "partial" (some run, some fail),
    // "failing" (none runs), "retrying" (waiting to start frpc again).
    std::string state = "idle";
    std::uint32_t running = 0;
    std::uint32_t wanted = 0;
    std::string text = "没有开启的隧道";  // "N / M 条隧道运行中"
    std::string detail;                   // what is wrong or under way; empty when nothing
    bool operator==(const TunnelSummary&) const = default;
};

// A copy of the engine's state, taken in one piece.
struct EngineStatus {
    EngineState status = EngineState::Stopped;
    std::optional<std::uint32_t> pid;
    std::vector<std::string> logs;  // oldest first
    std::optional<std::string> last_error;
    std::optional<std::string> frpc_path;
    // The release of the frpc of the last successful start, and "tested" or "untested".
    std::optional<std::string> frpc_version;
    std::optional<std::string> frpc_support;
    // When frpc ended without being asked to and the tunnels are still wanted: how long until
    // the next start (milliseconds, measured on the steady clock, so no change of the time of
    // day moves it) and how many starts have failed in a row.
    std::optional<std::int64_t> retry_in_ms;
    std::uint32_t attempts = 0;
    TunnelSummary summary;
    Cause last_error_cause = Cause::None;  // why last_error happened; None also without one
};

// Everything but the ring is the same.
bool same_state(const EngineStatus& a, const EngineStatus& b);

// {"status", "pid", "logs", "lastError", "lastErrorCause", "frpcPath", "frpcVersion",
// "frpcSupport", "retryInMs", "attempts", "summary"} in this order.
ordered_json to_json(const EngineStatus& status);
// The same as compact JSON text.
std::string to_json_text(const EngineStatus& status);
// The status event's payload: the same record without "logs", so its cost does not grow with the
// ring (lines travel as log events of their own).
std::string to_json_text_without_logs(const EngineStatus& status);

// One string as JSON text (the "frpc://log" payload); bytes that are not UTF-8 are repaired.
std::string json_string_text(std::string_view s);
// The same appended to `out`, for a string already known to be UTF-8.
void append_valid_json_string(std::string& out, std::string_view s);

}  // namespace tovra
