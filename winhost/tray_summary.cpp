/*
 * Turns status events into the state, counts and wording that the tray shows. on_event() checks
 * the payload before it stores anything, so a rejected event leaves the previous summary in place.
 * text() composes the wording on demand, so a language change takes effect at its next call.
 */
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
    // Any state not named above, including one added later, shows as stopped.
    return TrayState::Stopped;
}

}  // namespace

bool TraySummary::on_event(std::string_view name, const std::string& payload_json) {
    if (name != contract::kEventStatus) return false;
    const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (!payload.is_object()) return false;
    const auto summary = payload.find("summary");
    if (summary == payload.end() || !summary->is_object()) return false;
    const auto state = summary->find("state");
    if (state == summary->end() || !state->is_string()) return false;
    // The raw state is kept beside the icon's because "partial", "failing" and "retrying" share
    // one icon but reach the wording separately.
    summary_state_ = state->get<std::string>();
    state_ = icon_for(summary_state_);
    const auto count = [&](const char* key) {
        const auto it = summary->find(key);
        return it != summary->end() && it->is_number_integer() ? it->get<int>() : 0;
    };
    running_ = count("running");
    wanted_ = count("wanted");
    const auto status = payload.find("status");
    // Recomputed on each accepted event, so a status other than "abnormal", or none, clears the
    // flag.
    server_lost_ = status != payload.end() && *status == "abnormal";
    return true;
}

std::string TraySummary::text() const {
    return tray_summary_text(summary_state_, running_, wanted_, server_lost_, language_);
}

}  // namespace tovra::winhost
