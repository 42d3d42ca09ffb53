#include <system_error>
#include <thread>

#include "frpc/engine.hpp"

namespace tovra {

std::chrono::seconds retry_delay(std::uint32_t attempts) {
    constexpr std::chrono::seconds kFirst{2};
    constexpr std::chrono::seconds kLongest{60};
    std::chrono::seconds delay = kFirst;
    for (std::uint32_t i = 1; i < attempts && delay < kLongest; ++i) delay *= 2;
    return std::min(delay, kLongest);
}

std::string FrpcEngine::schedule_retry_locked(std::uint64_t& generation) {
    if (connected_since_ && Clock::now() - *connected_since_ >= kStableRun) attempts_ = 0;
    ++attempts_;
    const auto delay = retry_delay(attempts_);
    retry_due_ = Clock::now() + delay;
    generation = ++retry_generation_;
    return "[control] restarting frpc in " + std::to_string(delay.count()) + " s (attempt " +
           std::to_string(attempts_) + ")";
}

void FrpcEngine::spawn_retry(std::uint64_t generation) {
    try {
        std::thread([self = shared_from_this(), generation] {
            self->wait_for_retry(generation);
        }).detach();
    } catch (const std::system_error& e) {
        push_log(std::string("[control] cannot schedule a restart: ") + e.what());
    }
}

void FrpcEngine::wait_for_retry(std::uint64_t generation) {
    ClientConfig config;
    {
        std::unique_lock lock(mutex_);
        while (true) {
            // A stop, a start by the user or a newer plan makes this one moot.
            if (retry_generation_ != generation || child_ || !wanted_ || !retry_due_) return;
            if (Clock::now() >= *retry_due_) break;
            wake_.wait_until(lock, *retry_due_);
        }
        config = *wanted_;
        retry_due_.reset();
    }
    // What is saved now, not what was started then: a server address fixed and saved since is
    // used. A file that cannot be read keeps the tunnels that were running.
    if (auto saved = store_.load_checked(); saved) {
        bool any = false;
        for (const auto& p : saved->proxies) any = any || (p.enabled && p.remote_port != 0);
        if (any) {
            config = std::move(saved).value();
            for (auto& p : config.proxies) p.enabled = p.enabled && p.remote_port != 0;
            std::lock_guard lock(mutex_);
            if (retry_generation_ == generation && wanted_) want_locked(config);
        }
    }
    auto st = launch(config, generation, nullptr);
    if (st) return;

    std::string retry_line;
    std::uint64_t next = 0;
    {
        std::lock_guard lock(mutex_);
        if (retry_generation_ != generation || child_ || !wanted_) return;
        status_ = EngineState::Abnormal;
        last_error_ = st.error();
        last_cause_ = st.cause();
        // A program that is no usable frpc stays so until the user replaces or chooses another.
        if (st.cause() != Cause::FrpcUnsupported) retry_line = schedule_retry_locked(next);
    }
    push_log("[control] restart failed: " + st.error());
    if (retry_line.empty()) return;
    push_log(std::move(retry_line));
    spawn_retry(next);
}

void FrpcEngine::retry_now() {
    bool start_now = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (retry_due_) {
            retry_due_ = Clock::now();
        } else if (!child_ && wanted_) {
            // Wanted but neither running nor planned (a restart that could not be scheduled).
            retry_due_ = Clock::now();
            generation = ++retry_generation_;
            start_now = true;
        }
    }
    wake_.notify_all();
    if (start_now) spawn_retry(generation);
}

}  // namespace tovra
