#pragma once
// What the core needs from the desktop: events queued to the page and the shell services, both
// marshalled to the GUI thread whichever thread calls them.
#include <mutex>

#include "app/event_batch.hpp"
#include "app/host_services.hpp"
#include "base/events.hpp"

namespace tovra::shell {

class Bridge;

// Keeps the events in a bounded batch and wakes the bridge on the GUI thread once per batch; the
// bridge takes the batch when the page is ready for it (Bridge::flush_events).
class GuiEventSink final : public EventSink {
  public:
    void attach(Bridge* bridge);
    // After this, events are dropped; the engine's detached threads may still be emitting.
    void detach();
    void emit(std::string_view name, std::string payload_json) noexcept override;
    std::vector<EventBatcher::Event> take() { return batcher_.take(); }

  private:
    std::mutex mutex_;
    Bridge* bridge_ = nullptr;
    EventBatcher batcher_;
};

class GuiHostServices final : public HostServices {
  public:
    Status open_path(const std::string& target) override;
    void request_exit(int code) override;
};

}  // namespace tovra::shell
