#include <system_error>
#include <thread>

#include "frpc/engine.hpp"
#include "platform/reachability.hpp"

namespace tovra {

bool server_answers_now(const std::string& host, std::uint16_t port) {
    // A server that takes longer than this to accept is no better than one that is down.
    constexpr std::chrono::milliseconds kConnectTimeout{2000};
    return platform::tcp_answers(host, port, kConnectTimeout);
}

std::chrono::milliseconds server_watch_delay(std::chrono::steady_clock::duration lost_for) {
    if (lost_for < std::chrono::minutes(2)) return std::chrono::milliseconds(250);
    if (lost_for < std::chrono::minutes(10)) return std::chrono::seconds(1);
    return std::chrono::seconds(5);
}

bool FrpcEngine::server_lost_locked() const {
    if (!wanted_ || last_cause_ != Cause::ServerUnreachable) return false;
    // frpc still runs and retries its login by itself, at its own growing pace.
    if (child_) return status_ == EngineState::Abnormal && failed_by_line_;
    // frpc gave up (its first login failed) and the engine's back-off waits.
    return retry_due_.has_value();
}

bool FrpcEngine::claim_server_watch_locked() {
    if (watching_server_ || !server_lost_locked()) return false;
    watching_server_ = true;
    return true;
}

void FrpcEngine::spawn_server_watch() {
    try {
        std::thread([self = shared_from_this()] { self->watch_server(); }).detach();
    } catch (const std::system_error&) {
        // frpc's own retries and the back-off still bring the tunnels back, only later.
        std::lock_guard lock(mutex_);
        watching_server_ = false;
    }
}

void FrpcEngine::watch_server() {
    const auto began = Clock::now();
    // Only a server that was seen down and then answers is news: one that accepts connections
    // all along yet refuses frpc (a port that hangs, say) is left to frpc's and the back-off's
    // pace, or this would restart frpc over and over.
    bool seen_down = false;
    std::string host;
    std::uint16_t port = 0;
    while (true) {
        {
            std::unique_lock lock(mutex_);
            const auto due = Clock::now() + server_watch_delay(Clock::now() - began);
            while (server_lost_locked() && Clock::now() < due) wake_.wait_until(lock, due);
            if (!server_lost_locked()) {
                watching_server_ = false;
                return;
            }
            host = wanted_->server_addr;
            port = wanted_->server_port;
        }
        bool up = false;
        try {
            up = hooks_.server_answers(host, port);
        } catch (...) {  // a look that failed is a server not seen
        }
        if (!up) {
            seen_down = true;
            continue;
        }
        if (seen_down) break;
    }
    {
        std::lock_guard lock(mutex_);
        watching_server_ = false;
        if (!server_lost_locked()) return;
    }
    log_in_anew("[control] 服务器 " + host + ":" + std::to_string(port) +
                " 又能连上了，frpc 立即重新登录");
}

void FrpcEngine::reconnect_now(bool resumed) {
    {
        std::lock_guard lock(mutex_);
        if (!wanted_) return;
        const bool lost = child_ ? status_ == EngineState::Abnormal : retry_due_.has_value();
        // A connected frpc keeps its connection through a change that did not touch it (an
        // address added for a container, a second network); were it cut, frpc's failure line
        // starts the watch of the server.
        if (!lost && !(resumed && child_)) return;
    }
    log_in_anew(resumed ? "[control] 系统已从睡眠中恢复，frpc 立即重新登录"
                        : "[control] 网络有变化，frpc 立即重新登录");
}

void FrpcEngine::log_in_anew(const std::string& why) {
    std::optional<Child> taken;
    ClientConfig config;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!wanted_) return;
        // Said in the log of the run it starts: a start begins its log afresh.
        start_note_ = why;
        if (child_) {
            taken.swap(child_);
            pid_.reset();
            running_config_.reset();
            config = *wanted_;
            retry_due_.reset();
            generation = ++retry_generation_;
        }
    }
    if (!taken) {
        retry_now();
        return;
    }
    // frpc has no way to be told to log in now; with the connection lost it carries nothing, so
    // a new frpc loses nothing and logs in at once. Its exit watcher and poller see another run
    // and end quietly.
    wake_.notify_all();
    (void)taken->process.kill();
    (void)taken->process.wait();
    taken.reset();
    set_tunnels({});
    Status st = launch(config, generation, nullptr);
    if (st) return;

    std::string retry_line;
    std::uint64_t next = 0;
    {
        std::lock_guard lock(mutex_);
        if (retry_generation_ != generation || child_ || !wanted_) return;
        status_ = EngineState::Abnormal;
        failed_by_line_ = false;
        last_error_ = st.error();
        last_cause_ = st.cause();
        retry_line = schedule_retry_locked(next);
    }
    push_log("[control] restart failed: " + st.error());
    push_log(std::move(retry_line));
    spawn_retry(next);
}

}  // namespace tovra
