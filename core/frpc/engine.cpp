#include "frpc/engine.hpp"

#include <algorithm>

#include "base/contract.hpp"
#include "base/text.hpp"
#include "frpc/discovery.hpp"

namespace tovra {

FrpcEngine::FrpcEngine(EventSink& events, EngineHooks hooks, ConfigStore store)
    : events_(events), hooks_(std::move(hooks)), store_(std::move(store)) {
    if (!hooks_.find_executable) hooks_.find_executable = [] { return find_frpc_executable(); };
    if (!hooks_.server_answers) hooks_.server_answers = server_answers_now;
    if (!hooks_.frpc_version) {
        auto cache = std::make_shared<FrpcVersionCache>();
        hooks_.frpc_version = [cache](const std::filesystem::path& p) {
            return cache->version_of(p);
        };
    }
}

FrpcEngine::~FrpcEngine() = default;

bool FrpcEngine::active() const {
    std::lock_guard lock(mutex_);
    return child_.has_value() || wanted_.has_value();
}

std::vector<TunnelStatus> FrpcEngine::tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
}

EngineStatus FrpcEngine::snapshot() const {
    std::lock_guard lock(mutex_);
    EngineStatus out = state_locked();
    // Copied under the same lock as the state, so the lines and the status belong to one moment.
    logs_.copy_to(out.logs);
    return out;
}

TunnelSummary FrpcEngine::summary() const {
    std::lock_guard lock(mutex_);
    return summary_locked();
}

EngineStatus FrpcEngine::state_locked() const {
    EngineStatus out;
    out.status = status_;
    out.pid = pid_;
    out.last_error = last_error_;
    out.last_error_cause = last_error_ ? last_cause_ : Cause::None;
    out.frpc_path = frpc_path_;
    out.frpc_version = frpc_version_;
    out.frpc_support = frpc_support_;
    if (retry_due_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*retry_due_ - Clock::now());
        out.retry_in_ms = std::max<std::int64_t>(0, left.count());
    }
    out.attempts = attempts_;
    out.summary = summary_locked();
    return out;
}

TunnelSummary FrpcEngine::summary_locked() const {
    // Asked for with every line of output; worked out only when the tunnels or the state moved.
    const bool retrying = retry_due_.has_value();
    if (!summary_cache_ || summary_cache_->rev != summary_rev_ ||
        summary_cache_->status != status_ || summary_cache_->retrying != retrying)
        summary_cache_ = SummaryCache{
            summary_rev_, status_, retrying,
            summarize_tunnels(wanted_ ? &*wanted_ : nullptr, tunnels_, status_, retrying)};
    return summary_cache_->value;
}

bool FrpcEngine::take_start_news_locked(const LineVerdict& verdict) {
    // Only a tunnel of this run: a line naming any other changes nothing.
    const auto found = reported_index_.find(verdict.named);
    if (found == reported_index_.end()) return false;
    TunnelStatus& t = reported_[found->second];
    start_line_at_[t.name] = ++start_lines_;
    const TunnelStatus before = t;
    if (verdict.start == LineVerdict::Start::Success) {
        t.state = TunnelState::Running;
        t.error.clear();
        t.cause.clear();
    } else {
        t.state = TunnelState::StartError;
        t.error = verdict.start_error;
        t.cause = std::string(cause_code(frpc_cause(t.error)));
    }
    return !(t == before);
}

void FrpcEngine::push_log(std::string line) { push_line(std::move(line), 0, false); }

std::string FrpcEngine::status_payload_locked() {
    EngineStatus state = state_locked();
    if (cached_status_.empty() || !same_state(state, cached_state_)) {
        cached_status_ = to_json_text_without_logs(state);
        cached_state_ = std::move(state);
    }
    return cached_status_;
}

std::string FrpcEngine::status_news_locked() {
    std::string status = status_payload_locked();
    if (status == emitted_status_) return {};
    // Recorded as sent before the caller emits it, so a caller that gets a non-empty text must
    // emit it; otherwise listeners miss this change.
    emitted_status_ = status;
    return status;
}

void FrpcEngine::push_line(std::string line, std::uint64_t run, bool valid_utf8, bool from_stderr) {
    if (!valid_utf8 && !text::is_valid_utf8(line)) line = text::sanitize_utf8(line);
    const LineVerdict verdict = classify_line(line);
    std::string payload;
    payload.reserve(line.size() + 8);
    append_valid_json_string(payload, line);
    std::string status_payload;
    bool tunnel_problem = false;
    bool start_watch = false;
    bool start_news = false;
    {
        std::lock_guard lock(mutex_);
        if (!verdict.local_service.empty() && run != 0 && child_ && child_->run == run) {
            auto& addr = local_down_[verdict.tunnel];
            tunnel_problem = addr != verdict.local_service;
            addr = verdict.local_service;
        }
        // frpc reconnects by itself after a lost connection: a success line written by the
        // same, still running frpc after a failure line means the tunnels work again. The last
        // error stays as the record of what happened; an exit is never undone this way.
        const bool same_run_recovers = status_ == EngineState::Abnormal && failed_by_line_ &&
                                       run != 0 && child_ && child_->run == run;
        if (verdict.success && (status_ == EngineState::Starting || same_run_recovers)) {
            status_ = EngineState::Connected;
            failed_by_line_ = false;
        }
        if (status_ == EngineState::Connected && !connected_since_) connected_since_ = Clock::now();
        if (verdict.failure) {
            status_ = EngineState::Abnormal;
            connected_since_.reset();
            // A failure line concerns the control connection; one naming no known cause is
            // still a lost or refused connection to the server.
            last_cause_ = frpc_cause(line);
            if (last_cause_ == Cause::None) last_cause_ = Cause::ServerUnreachable;
            last_error_ = line;
            failed_by_line_ = true;
            if (run != 0) run_failure_ = line;
            start_watch = claim_server_watch_locked();
        }
        // frpc's word on a tunnel's start is shown at once; the admin API confirms it.
        if (verdict.start != LineVerdict::Start::None && run != 0 && child_ && child_->run == run &&
            take_start_news_locked(verdict)) {
            publish_pending_ = true;
            start_news = true;
        }
        // What frpc says of its connection is news the admin API confirms for each tunnel.
        if (verdict.success || verdict.failure || tunnel_problem) pace_.hurry();
        if (run != 0 && child_ && child_->run == run) {
            run_last_line_ = line;
            // A visitor's trouble is not why frpc ends.
            if ((from_stderr || line.find(" [E] ") != std::string::npos ||
                 line.find(" [W] ") != std::string::npos) &&
                verdict.local_service.empty())
                run_error_line_ = line;
        }
        logs_.push(std::move(line), payload);
        status_payload = status_news_locked();
    }
    if (verdict.success || verdict.failure || tunnel_problem || start_news) wake_.notify_all();
    emit(contract::kEventLog, std::move(payload));
    if (!status_payload.empty()) emit(contract::kEventStatus, std::move(status_payload));
    if (tunnel_problem) publish_tunnels();
    if (start_watch) spawn_server_watch();
}

void FrpcEngine::poll_soon() {
    {
        std::lock_guard lock(mutex_);
        if (!child_) return;
        pace_.hurry();
    }
    wake_.notify_all();
}

void FrpcEngine::set_watched(bool watched) {
    {
        std::lock_guard lock(mutex_);
        pace_.set_watched(watched);
    }
    // The poller may be in a long wait chosen for the old pace; waking it makes it read the due
    // time again.
    wake_.notify_all();
}

bool FrpcEngine::watched() const {
    std::lock_guard lock(mutex_);
    return pace_.watched();
}

void FrpcEngine::close_events() { events_.close(); }

}  // namespace tovra
