#include "frpc/line_verdict.hpp"

#include <cctype>

#include "base/text.hpp"

namespace tovra {

namespace {

bool digits(std::string_view text, std::size_t at, std::size_t n) {
    if (at + n > text.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    return true;
}

std::size_t skip_spaces(std::string_view text, std::size_t at) {
    while (at < text.size() && text[at] == ' ') ++at;
    return at;
}

// Where frpc's message begins: after the time ("2026-01-02 03:04:05.678"), the level ("[I]"),
// the source ("[client/control.go:168]") and the run id ("[4f1c2a]"), each when present. What
// follows is frpc's message, or a tunnel's bracketed name and then frpc's message.
std::size_t message_start(std::string_view line) {
    std::size_t at = 0;
    // frpc before 0.58 writes the date with slashes and no fraction ("2026/01/02 03:04:05").
    if (digits(line, 0, 4) && line.size() > 19 && (line[4] == '-' || line[4] == '/') &&
        line[7] == line[4] && line[10] == ' ' && line[13] == ':' && line[16] == ':') {
        at = 19;
        if (at < line.size() && line[at] == '.') {
            ++at;
            while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) != 0)
                ++at;
        }
        at = skip_spaces(line, at);
    }
    if (line.substr(at, 1) == "[" && at + 2 < line.size() && line[at + 2] == ']' &&
        std::isalpha(static_cast<unsigned char>(line[at + 1])) != 0)
        at = skip_spaces(line, at + 3);
    if (line.substr(at, 1) == "[") {
        const auto close = line.find(']', at);
        if (close != std::string_view::npos &&
            line.substr(at, close - at).find(".go:") != std::string_view::npos)
            at = skip_spaces(line, close + 1);
    }
    if (line.substr(at, 1) == "[") {
        const auto close = line.find(']', at);
        bool run_id = close != std::string_view::npos && close > at + 1 && close - at <= 33;
        for (std::size_t i = at + 1; run_id && i < close; ++i)
            run_id = std::isalnum(static_cast<unsigned char>(line[i])) != 0;
        if (run_id) at = skip_spaces(line, close + 1);
    }
    return at;
}

}  // namespace

LineVerdict classify_line(std::string_view line) {
    // The phrases are ASCII and no non-ASCII letter lowers to one of their letters, so ASCII
    // lowering decides exactly as full Unicode lowering would; it keeps every byte's place, so
    // positions found in the lowered line hold in the line itself.
    const std::string lowered_line = text::to_lower_ascii(line);
    const std::size_t start = message_start(lowered_line);
    const std::string_view lowered = std::string_view(lowered_line).substr(start);
    const std::string_view message = line.substr(start);
    LineVerdict verdict;
    // A tunnel's own line: its name in brackets, then frpc's message, which is the line's end.
    // The name is the user's text and may hold anything, brackets and phrases included, so the
    // message is read from the end of the line, never searched for inside the name.
    if (lowered.starts_with("[")) {
        constexpr std::string_view kStarted = "] start proxy success";
        if (lowered.ends_with(kStarted)) {
            verdict.success = true;
            verdict.start = LineVerdict::Start::Success;
            verdict.named = std::string(message.substr(1, message.size() - kStarted.size() - 1));
            return verdict;
        }
        // "[name] start error: why": frpc's reason follows its last such phrase.
        constexpr std::string_view kStartError = "] start error: ";
        if (const auto at = lowered.rfind(kStartError); at != std::string_view::npos) {
            verdict.start = LineVerdict::Start::Error;
            verdict.named = std::string(message.substr(1, at - 1));
            verdict.start_error = std::string(text::trim(message.substr(at + kStartError.size())));
            return verdict;
        }
        constexpr std::string_view kRefused = "] connect to local service [";
        const auto at = lowered.rfind(kRefused);
        if (at == std::string_view::npos) return verdict;
        verdict.tunnel = std::string(message.substr(1, at - 1));
        const auto addr_open = at + kRefused.size();
        const auto addr_close = message.find(']', addr_open);
        if (addr_close != std::string_view::npos)
            verdict.local_service = std::string(message.substr(addr_open, addr_close - addr_open));
        return verdict;
    }
    // A control line. Those that list tunnels by name ("proxy added: [a b]") say nothing more
    // than their first words.
    if (lowered.starts_with("proxy added") || lowered.starts_with("proxy removed")) {
        verdict.success = lowered.starts_with("proxy added");
        return verdict;
    }
    auto has = [&lowered](std::string_view phrase) {
        return lowered.find(phrase) != std::string_view::npos;
    };
    // A line without a run id has its tunnel's name read as one: its message still begins here.
    verdict.success = lowered.starts_with("login to server success") ||
                      lowered.starts_with("start proxy success");
    // One visitor's or one work connection's trouble says nothing about the control connection.
    if (has("work connection") || has("health check")) return verdict;
    // frpc 0.5x and later end a refused first login with "login to the server failed: <why>"
    // on standard error, after the "connect to server error" line.
    verdict.failure = has("login to server failed") || has("login to the server failed") ||
                      has("connect to server error") ||
                      (has("dial tcp") && (has("refused") || has("timeout")));
    return verdict;
}

}  // namespace tovra
