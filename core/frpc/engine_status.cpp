#include "frpc/engine_status.hpp"

#include "base/text.hpp"

namespace tovra {

std::string_view to_string(EngineState state) {
    switch (state) {
        case EngineState::Stopped:
            return "stopped";
        case EngineState::Starting:
            return "starting";
        case EngineState::Connected:
            return "connected";
        case EngineState::Abnormal:
            return "abnormal";
    }
    return "stopped";
}

ordered_json to_json(const EngineStatus& status) {
    ordered_json out = ordered_json::object();
    out["status"] = std::string(to_string(status.status));
    out["pid"] = status.pid ? ordered_json(*status.pid) : ordered_json(nullptr);
    out["logs"] = status.logs;
    out["lastError"] = status.last_error ? ordered_json(*status.last_error) : ordered_json(nullptr);
    out["lastErrorCause"] = status.last_error_cause == Cause::None
                                ? ordered_json(nullptr)
                                : ordered_json(std::string(cause_code(status.last_error_cause)));
    out["frpcPath"] = status.frpc_path ? ordered_json(*status.frpc_path) : ordered_json(nullptr);
    out["frpcVersion"] =
        status.frpc_version ? ordered_json(*status.frpc_version) : ordered_json(nullptr);
    out["frpcSupport"] =
        status.frpc_support ? ordered_json(*status.frpc_support) : ordered_json(nullptr);
    out["retryInMs"] =
        status.retry_in_ms ? ordered_json(*status.retry_in_ms) : ordered_json(nullptr);
    out["attempts"] = status.attempts;
    ordered_json summary = ordered_json::object();
    summary["state"] = status.summary.state;
    summary["running"] = status.summary.running;
    summary["wanted"] = status.summary.wanted;
    summary["text"] = status.summary.text;
    summary["detail"] = status.summary.detail;
    out["summary"] = std::move(summary);
    return out;
}

// JSON string escaping written out by hand: it runs once for every line of frpc's output, and
// through a JSON value it costs twice as much (bench_engine on the 2-core VM: BM_FormatLogEvent
// 0.21 µs a line, BM_FormatLogEventViaJsonLibrary 0.45 µs). The output is what dump_compact gives
// for the same value. `s` must be valid UTF-8.
void append_valid_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s, plain, s.size() - plain);
    out += '"';
}

namespace {

void append_json_string(std::string& out, std::string_view s) {
    if (text::is_valid_utf8(s)) return append_valid_json_string(out, s);
    append_valid_json_string(out, text::sanitize_utf8(s));
}

}  // namespace

std::string json_string_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_json_string(out, s);
    return out;
}

bool same_state(const EngineStatus& a, const EngineStatus& b) {
    return a.status == b.status && a.pid == b.pid && a.last_error == b.last_error &&
           a.last_error_cause == b.last_error_cause && a.frpc_path == b.frpc_path &&
           a.frpc_version == b.frpc_version && a.frpc_support == b.frpc_support &&
           a.retry_in_ms == b.retry_in_ms && a.attempts == b.attempts && a.summary == b.summary;
}

// Through the JSON library: the status event's text is cached and rebuilt only when the state
// changes, so a line that changes nothing never writes it.
std::string to_json_text(const EngineStatus& status) { return dump_compact(to_json(status)); }

std::string to_json_text_without_logs(const EngineStatus& status) {
    ordered_json out = to_json(status);
    out.erase("logs");
    return dump_compact(out);
}

}  // namespace tovra
