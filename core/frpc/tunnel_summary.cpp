/*
 * Folds the wanted proxies, the status shown for each tunnel and the engine's state into one
 * count, one state word and one short text. One pass over the enabled proxies counts them and
 * notes failures; then the first matching case decides: a planned restart, a failure, everything
 * running, otherwise still connecting.
 */
#include "frpc/tunnel_summary.hpp"

#include <algorithm>

namespace tovra {

TunnelSummary summarize_tunnels(const ClientConfig* wanted, const std::vector<TunnelStatus>& shown,
                                EngineState status, bool retrying) {
    TunnelSummary out;
    if (wanted == nullptr) return out;
    bool failing = false;
    for (const auto& p : wanted->proxies) {
        if (!p.enabled) continue;
        ++out.wanted;
        auto t = std::find_if(shown.begin(), shown.end(),
                              [&](const TunnelStatus& s) { return s.name == p.name; });
        // With no status yet it counts as wanted but neither running nor failing.
        if (t == shown.end()) continue;
        if (!t->cause.empty() || t->state == TunnelState::StartError ||
            t->state == TunnelState::CheckFailed || t->state == TunnelState::Closed)
            failing = true;
        // Without frpc's word on the tunnel, a connected frpc is all there is to go by.
        else if (t->state == TunnelState::Running ||
                 (t->state == TunnelState::Unknown && status == EngineState::Connected))
            ++out.running;
    }
    out.text = std::to_string(out.running) + " / " + std::to_string(out.wanted) + " 条隧道运行中";
    if (retrying) {
        out.state = "retrying";
        out.detail = "正在重试";
    } else if (status == EngineState::Abnormal || failing) {
        // With 3 wanted, 2 running and 1 failed this gives "partial".
        out.state = out.running > 0 ? "partial" : "failing";
        out.detail = status == EngineState::Abnormal ? "与服务器的连接中断" : "有隧道失败";
    } else if (status == EngineState::Connected && out.running == out.wanted) {
        // Also reached when every proxy is disabled, since 0 equals 0.
        out.state = "running";
    } else {
        out.state = "connecting";
        out.detail = "正在连接";
    }
    return out;
}

}  // namespace tovra
