#pragma once
// What the notification-area icon says about the tunnels: the summary the core sends with every
// status, worded in the chosen language from its counts and state, as the page words it, so the
// tray and the page can never disagree.
#include <string>
#include <string_view>

#include "base/language.hpp"

namespace tovra::winhost {

enum class TrayState { Stopped, Running, Failing, Connecting };

class TraySummary {
  public:
    // Fed with every event; only a "frpc://status" carrying a summary changes it. True when the
    // summary may have changed.
    bool on_event(std::string_view name, const std::string& payload_json);

    TrayState state() const { return state_; }
    // Tunnels running now (what 退出 would end).
    int running() const { return running_; }
    // The menu's first line and the tooltip's text after "TOVRA — " (UTF-8): the summary's text
    // and, when there is one, its detail.
    std::string text() const;
    void set_language(Language language) { language_ = language; }

  private:
    TrayState state_ = TrayState::Stopped;
    std::string summary_state_;
    int running_ = 0;
    int wanted_ = 0;
    bool server_lost_ = false;
    Language language_ = Language::Chinese;
};

}  // namespace tovra::winhost
