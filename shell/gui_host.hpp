#pragma once
// What the core needs from the desktop: its events passed on to the console (and from there to
// the page) with the tray's share taken aside, and the shell services marshalled to the GUI
// thread whichever thread calls them.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/host_services.hpp"
#include "base/events.hpp"

namespace tovra::shell {

// Every event goes on to the console. The tray draws one thing, the overall summary, which rides
// on the status event; the sink keeps only the latest status and wakes the tray through a
// callback once until it is taken, so a flood of log lines costs the tray nothing.
class HostEventSink final : public EventSink {
  public:
    using Wake = std::function<void()>;

    // Set before the core emits; `wake` runs on the emitting thread and must only queue work.
    void connect(EventSink* console, Wake wake);
    void emit(std::string_view name, std::string payload_json) noexcept override;
    // The latest status payload since the last call, if any.
    std::optional<std::string> take_status();

  private:
    std::mutex mutex_;
    EventSink* console_ = nullptr;
    Wake wake_;
    std::optional<std::string> status_;
};

class GuiHostServices final : public HostServices {
  public:
    Status open_path(const std::string& target) override;
    void request_exit(int code) override;
};

}  // namespace tovra::shell
