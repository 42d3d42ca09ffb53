#include "frpc/event_gate.hpp"

#include <chrono>
#include <thread>

namespace tovra {

void EventGate::emit(std::string_view name, std::string payload) {
    // Announce the delivery before checking the gate, so close either sees it in flight or this
    // call sees the gate closed.
    emitting_.fetch_add(1);
    if (open_.load()) sink_.emit(name, std::move(payload));
    emitting_.fetch_sub(1);
}

void EventGate::close() {
    open_.store(false);
    while (emitting_.load() != 0) std::this_thread::yield();
    // A poller ends within one request (at most the admin time-out) once its run is gone.
    using Clock = std::chrono::steady_clock;
    const auto limit = Clock::now() + std::chrono::seconds(3);
    while (pollers_.load() != 0 && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace tovra
