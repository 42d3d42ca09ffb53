#include "tray_summary.hpp"

#include <nlohmann/json.hpp>

#include "base/contract.hpp"

namespace tovra::winhost {

bool TraySummary::on_event(std::string_view name, const std::string& payload_json) {
    if (name != contract::kEventStatus && name != contract::kEventTunnels) return false;
    const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (name == contract::kEventStatus) {
        if (!payload.is_object()) return false;
        const auto status = payload.find("status");
        engine_ =
            status != payload.end() && status->is_string() ? status->get<std::string>() : "stopped";
        const auto next = payload.find("nextAttemptAt");
        recovering_ = next != payload.end() && next->is_number();
        if (engine_ == "stopped" && !recovering_) {
            running_ = 0;
            wanted_ = 0;
            failing_ = false;
        }
        return true;
    }
    if (!payload.is_array()) return false;
    running_ = 0;
    failing_ = false;
    wanted_ = static_cast<int>(payload.size());
    for (const auto& tunnel : payload) {
        const std::string state = tunnel.is_object() ? tunnel.value("state", "") : "";
        if (state == "running") ++running_;
        if (state == "startError" || state == "checkFailed" || state == "closed") failing_ = true;
    }
    return true;
}

TrayState TraySummary::state() const {
    if (engine_ == "stopped" && !recovering_) return TrayState::Stopped;
    if (recovering_ || engine_ == "abnormal" || failing_) return TrayState::Failing;
    if (engine_ == "connected" && (wanted_ == 0 || running_ == wanted_)) return TrayState::Running;
    return TrayState::Connecting;
}

std::string TraySummary::text() const {
    const std::string of = std::to_string(running_) + " / " + std::to_string(wanted_);
    switch (state()) {
        case TrayState::Stopped:
            return "隧道未运行";
        case TrayState::Running:
            return wanted_ != 0 ? "全部 " + std::to_string(wanted_) + " 条隧道运行中"
                                : "隧道运行中";
        case TrayState::Failing:
            return of + (recovering_ ? " 条隧道运行中，正在重试" : " 条隧道运行中，有隧道失败");
        case TrayState::Connecting:
            return "正在连接…";
    }
    return {};
}

}  // namespace tovra::winhost
