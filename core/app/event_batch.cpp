#include "app/event_batch.hpp"

#include <algorithm>

#include "base/contract.hpp"
#include "frpc/engine_status.hpp"

namespace tovra {

namespace {
constexpr std::string_view kLogEvent = contract::kEventLog;
constexpr std::string_view kStatusEvent = contract::kEventStatus;
constexpr std::string_view kRunEvent = contract::kEventRun;
}  // namespace

std::string omitted_lines_text(std::size_t count) {
    return "… " + std::to_string(count) + " 行已省略";
}

void EventBatcher::emit(std::string_view name, std::string payload_json) noexcept {
    try {
        // Wakes a waiting reader for the batch's first event and for its first event that is
        // not a line, not once per line: under a flood that was a thread switch per line.
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (!waiting_locked()) {
                wake = true;
                first_at_ = std::chrono::steady_clock::now();
            }
            if (name != kLogEvent && !urgent_) {
                urgent_ = true;
                urgent_at_ = std::chrono::steady_clock::now();
                wake = true;
            }
            if (name == kLogEvent) {
                lines_.push_back(std::move(payload_json));
                // A line past the window would leave the page before it is drawn.
                const std::size_t window = lines_shown_ ? kLogWindow : kHiddenLogWindow;
                while (lines_.size() + (omitted_ != 0 ? 1 : 0) > window) {
                    lines_.pop_front();
                    ++omitted_;
                }
            } else if (name == kStatusEvent) {
                status_ = std::move(payload_json);
            } else if (name == kRunEvent) {
                // The page starts its lines afresh at a new run: the previous run's lines still
                // waiting would be drawn only to be cleared.
                run_ = std::move(payload_json);
                lines_.clear();
                omitted_ = 0;
            } else {
                others_.push_back({std::string(name), std::move(payload_json)});
            }
        }
        if (wake) ready_.notify_all();
    } catch (...) {
        // Emission never fails towards the emitter; an event that cannot be kept is dropped.
    }
}

std::vector<EventBatcher::Event> EventBatcher::take() {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    out.reserve(lines_.size() + others_.size() + 3);
    if (run_) out.push_back({std::string(kRunEvent), std::move(*run_)});
    if (omitted_ != 0)
        out.push_back({std::string(kLogEvent), json_string_text(omitted_lines_text(omitted_))});
    for (auto& line : lines_) out.push_back({std::string(kLogEvent), std::move(line)});
    if (status_) out.push_back({std::string(kStatusEvent), std::move(*status_)});
    for (auto& other : others_) out.push_back(std::move(other));
    run_.reset();
    omitted_ = 0;
    lines_.clear();
    status_.reset();
    others_.clear();
    wake_claimed_ = false;
    urgent_ = false;
    return out;
}

bool EventBatcher::waiting_locked() const {
    return run_ || !lines_.empty() || status_ || !others_.empty() || omitted_ != 0;
}

bool EventBatcher::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return closed_ || waiting_locked(); });
    return waiting_locked();
}

void EventBatcher::settle(std::chrono::milliseconds least, std::chrono::milliseconds hidden_lines) {
    std::unique_lock lock(mutex_);
    if (!waiting_locked()) return;
    const auto first = first_at_;
    // A change of state goes out at once, so a switch shows at frpc's pace: states are sent only
    // when they change and never stream like lines do. Lines alone wait `least` for the rest of
    // their batch. The events one change raises (its line, the state, the tunnels) come within
    // moments of each other and share the batch.
    using Duration = std::chrono::steady_clock::duration;
    constexpr auto kGather = std::chrono::milliseconds(5);
    const Duration gather = std::min<Duration>(kGather, least);
    auto due = [&] { return urgent_ ? urgent_at_ + gather : first + least; };
    while (!closed_ && std::chrono::steady_clock::now() < due()) ready_.wait_until(lock, due());
    ready_.wait_until(lock, first + hidden_lines,
                      [&] { return closed_ || urgent_ || lines_shown_ || !waiting_locked(); });
}

void EventBatcher::set_lines_shown(bool shown) {
    {
        std::lock_guard lock(mutex_);
        lines_shown_ = shown;
        // Back to the smaller window: the oldest hidden lines give way, counted as omitted.
        while (lines_.size() + (omitted_ != 0 ? 1 : 0) > (shown ? kLogWindow : kHiddenLogWindow)) {
            lines_.pop_front();
            ++omitted_;
        }
    }
    ready_.notify_all();
}

bool EventBatcher::lines_shown() {
    std::lock_guard lock(mutex_);
    return lines_shown_;
}

void EventBatcher::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

bool EventBatcher::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool EventBatcher::claim_wake() {
    std::lock_guard lock(mutex_);
    if (wake_claimed_) return false;
    wake_claimed_ = true;
    return true;
}

}  // namespace tovra
