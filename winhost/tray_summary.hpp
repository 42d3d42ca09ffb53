#pragma once
// What the notification-area icon says about the tunnels, read from the core's events: the same
// states and texts as the Linux tray.
#include <string>
#include <string_view>

namespace tovra::winhost {

enum class TrayState { Stopped, Running, Failing, Connecting };

class TraySummary {
  public:
    // Fed with every event; only "frpc://status" and "frpc://tunnels" change it. True when the
    // summary may have changed.
    bool on_event(std::string_view name, const std::string& payload_json);

    TrayState state() const;
    // The menu's first line and the tooltip's text after "TOVRA — " (UTF-8).
    std::string text() const;

  private:
    std::string engine_ = "stopped";
    bool recovering_ = false;
    int running_ = 0;
    int wanted_ = 0;
    bool failing_ = false;
};

}  // namespace tovra::winhost
