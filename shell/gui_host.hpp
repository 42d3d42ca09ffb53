#pragma once
// What the core needs from the desktop: events queued to the page and the shell services, both
// marshalled to the GUI thread whichever thread calls them.
#include <mutex>

#include "base/events.hpp"
#include "app/host_services.hpp"

namespace tovra::shell {

class Bridge;

// Queues each event to the bridge on the GUI thread. Posting happens under one lock, and Qt keeps
// the order of events posted from one thread, so each emitting thread's order reaches the page.
class GuiEventSink final : public EventSink {
public:
    void attach(Bridge* bridge);
    // After this, events are dropped; the engine's detached threads may still be emitting.
    void detach();
    void emit(std::string_view name, std::string payload_json) noexcept override;

private:
    std::mutex mutex_;
    Bridge* bridge_ = nullptr;
};

class GuiHostServices final : public HostServices {
public:
    Status open_path(const std::string& target) override;
    void request_exit(int code) override;
};

}  // namespace tovra::shell
