#pragma once
// Bounds and batches the events on their way from the core to a page or a pipe.
//
// frpc can write thousands of lines a second; a page or a reader that takes them one by one
// falls behind without limit. Here the events wait until their consumer takes them as one batch:
// log lines are kept up to the page's window (older ones would scroll out of it before anyone saw
// them, so they are dropped and counted in a marker line), the latest state replaces the older
// ones still waiting, and the start of a new run drops the lines before it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.hpp"

namespace tovra {

// "… N 行已省略": the line that stands for the lines dropped in between.
std::string omitted_lines_text(std::size_t count);

class EventBatcher final : public EventSink {
  public:
    static constexpr std::size_t kLogWindow = 500;
    // While the reader does not show the lines (its log view is hidden), it still keeps them in
    // a history this long; more in one batch would be pushed out of it by the batch itself.
    static constexpr std::size_t kHiddenLogWindow = 2000;

    struct Event {
        std::string name;
        std::string payload_json;
    };

    void emit(std::string_view name, std::string payload_json) noexcept override;

    // Everything waiting, in the order it is to be delivered: the start of a new run, the
    // marker of dropped lines, the lines, the latest state, then the other events as emitted.
    std::vector<Event> take();

    // Waits until an event is waiting, `limit` has passed or close() was called. True when an
    // event is waiting.
    bool wait(std::chrono::milliseconds limit);
    void close();
    bool closed();

    // True once since the last take(): the first event after a take asks its host to schedule
    // one; later ones join that batch.
    bool claim_wake();

    // Whether the reader shows the lines as they come. Hidden, lines wait longer for their
    // batch (see settle) and up to kHiddenLogWindow of them are kept.
    void set_lines_shown(bool shown);
    bool lines_shown();

    // Called once wait() said an event is waiting: lets the rest of the batch gather. Once a state
    // or another event that is not a line waits, only moments more; lines alone wait `least`
    // from the batch's first event; then, while only lines wait and they are hidden,
    // until `hidden_lines` from the first event, an event that is not a line, or close().
    void settle(std::chrono::milliseconds least, std::chrono::milliseconds hidden_lines);

  private:
    bool waiting_locked() const;

    std::mutex mutex_;
    std::condition_variable ready_;
    bool closed_ = false;
    bool wake_claimed_ = false;
    bool lines_shown_ = true;
    bool urgent_ = false;  // an event other than a line waits
    std::chrono::steady_clock::time_point first_at_;
    std::chrono::steady_clock::time_point urgent_at_{};
    std::optional<std::string> run_;  // the start of a new run
    std::size_t omitted_ = 0;
    std::deque<std::string> lines_;
    std::optional<std::string> status_;
    std::vector<Event> others_;
};

}  // namespace tovra
