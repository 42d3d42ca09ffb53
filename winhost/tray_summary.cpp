#include "tray_summary.hpp"

#include <nlohmann/json.hpp>

#include "base/contract.hpp"

namespace tovra::winhost {

namespace {

// The icon for each of the summary's states: a partial, failing or retrying set of tunnels all
// need the user's eye.
TrayState icon_for(std::string_view state) {
    if (state == "running") return TrayState::Running;
    if (state == "connecting") return TrayState::Connecting;
    if (state == "partial" || state == "failing" || state == "retrying") return TrayState::Failing;
    return TrayState::Stopped;
}

}  // namespace

bool TraySummary::on_event(std::string_view name, const std::string& payload_json) {
    if (name != contract::kEventStatus) return false;
    const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (!payload.is_object()) return false;
    const auto summary = payload.find("summary");
    if (summary == payload.end() || !summary->is_object()) return false;
    const auto text = summary->find("text");
    if (text == summary->end() || !text->is_string()) return false;
    const auto state = summary->find("state");
    state_ = icon_for(state != summary->end() && state->is_string() ? state->get<std::string>()
                                                                    : std::string());
    text_ = text->get<std::string>();
    const auto detail = summary->find("detail");
    detail_ = detail != summary->end() && detail->is_string() ? detail->get<std::string>() : "";
    const auto running = summary->find("running");
    running_ = running != summary->end() && running->is_number_integer() ? running->get<int>() : 0;
    return true;
}

std::string TraySummary::text() const { return detail_.empty() ? text_ : text_ + "，" + detail_; }

}  // namespace tovra::winhost
