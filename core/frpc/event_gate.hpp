#pragma once
#include <atomic>
#include <string>
#include <string_view>

#include "base/events.hpp"

namespace tovra {

// The engine's threads are detached and may outlive the host's event sink. Every event goes
// through this gate; once the host closes it, nothing more reaches the sink, and close waits for
// the deliveries already in flight.
class EventGate {
  public:
    explicit EventGate(EventSink& sink) : sink_(sink) {}
    void emit(std::string_view name, std::string payload);
    // A status poller may still be inside the HTTP client when its run is gone; close waits a few
    // seconds for the ones counted here.
    void poller_started() { pollers_.fetch_add(1); }
    void poller_ended() { pollers_.fetch_sub(1); }
    void close();

  private:
    EventSink& sink_;
    std::atomic<bool> open_{true};
    std::atomic<int> emitting_{0};
    std::atomic<int> pollers_{0};
};

}  // namespace tovra
