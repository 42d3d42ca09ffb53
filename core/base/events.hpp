#pragma once
#include <string>
#include <string_view>

namespace tovra {

// Delivers named events to the front-end. Emission never fails towards the emitter: a sink that
// cannot deliver drops the event. Implementations must be callable from any thread and keep each
// thread's order.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, std::string payload_json) noexcept = 0;
};

class NullEventSink final : public EventSink {
  public:
    void emit(std::string_view, std::string) noexcept override {}
};

}  // namespace tovra
