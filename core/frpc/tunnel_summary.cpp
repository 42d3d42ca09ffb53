#include "frpc/tunnel_summary.hpp"

#include <string_view>
#include <unordered_map>

namespace tovra {

TunnelSummary summarize_tunnels(const ClientConfig* wanted, const std::vector<TunnelStatus>& shown,
                                EngineState status, bool retrying) {
    TunnelSummary out;
    if (wanted == nullptr) return out;
    bool failing = false;
    // Indexed once: a search per tunnel made every status cost the square of the tunnel count.
    std::unordered_map<std::string_view, const TunnelStatus*> by_name;
    by_name.reserve(shown.size());
    for (const auto& s : shown) by_name.emplace(s.name, &s);
    for (const auto& p : wanted->proxies) {
        if (!p.enabled) continue;
        ++out.wanted;
        const auto found = by_name.find(p.name);
        if (found == by_name.end()) continue;
        const TunnelStatus* t = found->second;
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
        out.state = out.running > 0 ? "partial" : "failing";
        out.detail = status == EngineState::Abnormal ? "与服务器的连接中断" : "有隧道失败";
    } else if (status == EngineState::Connected && out.running == out.wanted) {
        out.state = "running";
    } else {
        out.state = "connecting";
        out.detail = "正在连接";
    }
    return out;
}

}  // namespace tovra
