#include "frpc/line_verdict.hpp"

#include "base/text.hpp"

namespace tovra {

LineVerdict classify_line(std::string_view line) {
    // The phrases are ASCII and no non-ASCII letter lowers to one of their letters, so ASCII
    // lowering decides exactly as full Unicode lowering would.
    const std::string lowered = text::to_lower_ascii(line);
    auto has = [&lowered](std::string_view phrase) {
        return lowered.find(phrase) != std::string::npos;
    };
    LineVerdict verdict;
    verdict.success =
        has("login to server success") || has("start proxy success") || has("proxy added");
    // "[name] start proxy success" and "[name] start error: why": the name's bracket ends right
    // before the phrase.
    auto started = [&](std::string_view phrase) {
        const auto at = lowered.find(phrase);
        if (at == std::string::npos || at < 2 || line.substr(at - 2, 2) != "] ") return false;
        verdict.named = line.substr(0, at - 2);
        return true;
    };
    if (started("start proxy success")) {
        verdict.start = LineVerdict::Start::Success;
    } else if (started("start error: ")) {
        verdict.start = LineVerdict::Start::Error;
        verdict.start_error =
            std::string(text::trim(line.substr(lowered.find("start error: ") + 13)));
    }
    // frpc names the tunnel in brackets just before the phrase and the address just after:
    // "[ssh] connect to local service [127.0.0.1:22] error: dial tcp ...: connection refused".
    if (auto at = lowered.find("connect to local service"); at != std::string::npos) {
        const auto close = line.rfind(']', at);
        const auto open = close == std::string_view::npos ? close : line.rfind('[', close);
        if (open != std::string_view::npos)
            verdict.tunnel = line.substr(open + 1, close - open - 1);
        const auto addr_open = line.find('[', at);
        const auto addr_close =
            addr_open == std::string_view::npos ? addr_open : line.find(']', addr_open);
        if (addr_close != std::string_view::npos)
            verdict.local_service = line.substr(addr_open + 1, addr_close - addr_open - 1);
        return verdict;
    }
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
