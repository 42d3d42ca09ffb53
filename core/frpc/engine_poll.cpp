#include <algorithm>

#include "base/contract.hpp"
#include "frpc/admin_port.hpp"
#include "frpc/engine.hpp"

namespace tovra {

void FrpcEngine::poll_status(std::uint64_t run) {
    const Clock::time_point started = Clock::now();
    bool answered = false;
    while (true) {
        AdminAccess admin;
        std::vector<TunnelStatus> wanted;
        std::uint64_t asked_at = 0;
        {
            std::unique_lock lock(mutex_);
            auto gone = [&] { return !child_ || child_->run != run; };
            // The pace may change while waiting (a command, a window, a line of news).
            while (!gone() && !publish_pending_ && Clock::now() < pace_.due())
                wake_.wait_until(lock, pace_.due());
            if (gone()) return;
            if (publish_pending_ && Clock::now() < pace_.due()) {
                // frpc's lines told of tunnels' starts: shown now, the lines that come meanwhile
                // with them, and confirmed by the next poll.
                publish_pending_ = false;
                lock.unlock();
                publish_tunnels();
                continue;
            }
            publish_pending_ = false;
            asked_at = start_lines_;
            pace_.polling();
            admin = child_->admin;
            if (running_config_) wanted = wanted_tunnels(*running_config_, TunnelState::Waiting);
            // A minute of connection forgives the earlier failures.
            if (attempts_ > 0 && status_ == EngineState::Connected && connected_since_ &&
                Clock::now() - *connected_since_ >= kStableRun)
                attempts_ = 0;
        }
        auto answer = fetch_tunnel_status(admin);
        answered = answered || answer.ok();
        if (!answered && end_unresponsive(run, started)) return;
        // Without an answer, whatever frpc's lines said of a tunnel is all there is to go by.
        if (!answer) asked_at = 0;
        auto merged = merge_tunnel_status(
            std::move(wanted),
            answer ? std::optional<std::string>(std::move(*answer)) : std::nullopt);
        const bool recovered = clear_recovered_problems();
        rebind_forgotten_leases(merged);
        readd_refused(merged);
        {
            std::lock_guard lock(mutex_);
            if (!child_ || child_->run != run) return;
        }
        const bool changed = set_tunnels(std::move(merged), asked_at) || recovered;
        std::lock_guard lock(mutex_);
        pace_.polled(Clock::now(), changed, status_ == EngineState::Connected);
    }
}

bool FrpcEngine::end_unresponsive(std::uint64_t run, Clock::time_point started) {
    {
        std::lock_guard lock(mutex_);
        if (!child_ || child_->run != run || status_ != EngineState::Starting) return false;
        if (Clock::now() - started < hooks_.admin_answer_bound) return false;
        run_unresponsive_ = true;
        // The exit watcher hears the end and says why.
        (void)child_->process.kill();
    }
    const auto ms = hooks_.admin_answer_bound.count();
    push_log("[control] frpc neither logged in nor answered its admin API within " +
             (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms") +
             "; ended");
    return true;
}

bool FrpcEngine::set_tunnels(std::vector<TunnelStatus> tunnels,
                             std::optional<std::uint64_t> asked_at) {
    {
        std::lock_guard lock(mutex_);
        if (asked_at && start_lines_ > *asked_at) {
            for (auto& t : tunnels) {
                const auto at = start_line_at_.find(t.name);
                const auto known = reported_index_.find(t.name);
                if (at == start_line_at_.end() || at->second <= *asked_at ||
                    known == reported_index_.end())
                    continue;
                const TunnelStatus& said = reported_[known->second];
                t.state = said.state;
                t.error = said.error;
                t.cause = said.cause;
            }
        }
        reported_ = std::move(tunnels);
        reported_index_.clear();
        reported_index_.reserve(reported_.size());
        for (std::size_t i = 0; i < reported_.size(); ++i)
            reported_index_.emplace(reported_[i].name, i);
    }
    return publish_tunnels();
}

bool FrpcEngine::publish_tunnels() {
    std::string payload;
    std::string status;
    {
        std::lock_guard lock(mutex_);
        std::vector<TunnelStatus> shown = reported_;
        for (auto& t : shown) {
            auto down = local_down_.find(t.name);
            // frpc's own fault (a refused port, say) comes first.
            if (down == local_down_.end() || !t.error.empty()) continue;
            t.cause = std::string(cause_code(Cause::LocalServiceDown));
            t.error = "本地服务无法连接: " + down->second;
        }
        if (shown == tunnels_) return false;
        tunnels_ = std::move(shown);
        ++summary_rev_;
        payload = to_json(tunnels_).dump();
        // The summary travels with the status: a changed one is sent at once.
        status = status_news_locked();
    }
    emit(contract::kEventTunnels, std::move(payload));
    if (!status.empty()) emit(contract::kEventStatus, std::move(status));
    return true;
}

void FrpcEngine::rebind_forgotten_leases(const std::vector<TunnelStatus>& reported) {
    // frpc retries a refused tunnel about every half minute; binding once in that time is enough.
    constexpr auto kRebindEvery = std::chrono::seconds(20);
    if (!hooks_.bind_leases) return;
    for (const auto& t : reported) {
        if (t.state != TunnelState::StartError || frpc_cause(t.error) != Cause::PortNotLeased)
            continue;
        ClientConfig one;
        {
            std::lock_guard lock(mutex_);
            if (!running_config_) return;
            // A new entry holds the clock's zero point, which stands for not bound yet. The time
            // is noted before the attempt, so a failed one counts too: after a try at 0 s, one at
            // 19 s is skipped and one at 20 s goes ahead.
            auto& last = rebound_[t.name];
            if (last != Clock::time_point{} && Clock::now() - last < kRebindEvery) continue;
            last = Clock::now();
            one = *running_config_;
        }
        bool found = false;
        for (auto& p : one.proxies) {
            // Leaves only the refused tunnel enabled in this copy, so the hooks deal with no
            // other. If it is disabled in the running configuration, found stays false and nothing
            // is bound.
            p.enabled = p.enabled && p.name == t.name;
            found = found || p.enabled;
        }
        if (!found) continue;
        push_log("[control] 隧道「" + t.name + "」的端口未在管理平台登记，重新绑定租约");
        try {
            if (!hooks_.bind_lease || !hooks_.lease_port) {
                hooks_.bind_leases(one);
                continue;
            }
            // found guarantees an enabled rule, so the search cannot end at end().
            const auto it = std::find_if(one.proxies.begin(), one.proxies.end(),
                                         [](const ProxyRule& p) { return p.enabled; });
            if (hooks_.bind_lease(one, *it) == LeaseBinding::Gone)
                lease_anew(it->name, it->remote_port);
        } catch (...) {  // frpc's next try shows whether it worked
        }
    }
}

void FrpcEngine::readd_refused(const std::vector<TunnelStatus>& reported) {
    // frps lets go of a vanished frpc's tunnels when that frpc's heartbeat times out (90 s by
    // default) if it did not see the connection close, so asking lasts past that; the wait
    // between two askings doubles from 2 s up to 16 s.
    constexpr auto kReaddFor = std::chrono::seconds(180);
    constexpr auto kReaddFirst = std::chrono::seconds(2);
    constexpr auto kReaddLongest = std::chrono::seconds(16);
    std::vector<std::string> names;
    {
        std::lock_guard lock(mutex_);
        if (!child_ || !running_config_ || status_ != EngineState::Connected) return;
        const auto now = Clock::now();
        for (const auto& t : reported) {
            if (t.state != TunnelState::StartError) continue;
            const bool held = frpc_cause(t.error) == Cause::PortTaken ||
                              t.error.find("already exists") != std::string::npos;
            const auto since = asked_since_.find(t.name);
            if (!held || since == asked_since_.end() || now - since->second > kReaddFor) continue;
            auto& last = readded_[t.name];
            if (last.at != Clock::time_point{} && now - last.at < last.wait) continue;
            last.wait = last.at == Clock::time_point{}
                            ? kReaddFirst
                            : std::min<Clock::duration>(last.wait * 2, kReaddLongest);
            last.at = now;
            names.push_back(t.name);
        }
    }
    if (names.empty()) return;
    std::lock_guard reloading(reload_mutex_);
    ClientConfig full;
    AdminAccess admin;
    {
        std::lock_guard lock(mutex_);
        if (!child_ || !running_config_) return;
        full = *running_config_;
        admin = child_->admin;
    }
    ClientConfig without = full;
    for (auto& p : without.proxies)
        if (std::find(names.begin(), names.end(), p.name) != names.end()) p.enabled = false;
    std::string listed;
    for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
    push_log("[control] frps still held " + listed + "; asking for it again");
    for (const ClientConfig* step : {&without, &full}) {
        Status st = write_toml(with_admin_port(*step, admin.port));
        if (st) st = request_reload(admin);
        if (!st) {
            push_log("[control] reload failed: " + st.error());
            return;
        }
    }
    poll_soon();
}

void FrpcEngine::lease_anew(const std::string& name, std::uint16_t refused_port) {
    {
        // Only a connected frpc takes the new port by a reload; otherwise the restart that is
        // coming binds again and ends up here once connected.
        std::lock_guard lock(mutex_);
        if (status_ != EngineState::Connected || !child_) return;
    }
    // What is saved now: the user may have changed other tunnels since the start.
    auto saved = store_.load_checked();
    if (!saved) return;
    ClientConfig config = std::move(saved).value();
    // The size serves as the mark for not found.
    std::size_t index = config.proxies.size();
    for (std::size_t i = 0; i < config.proxies.size(); ++i) {
        const ProxyRule& p = config.proxies[i];
        // The port must match as well: if 6001 was refused but the saved tunnel now has 6005, the
        // refusal is out of date and nothing is leased.
        if (p.name == name && p.enabled && p.remote_port == refused_port) index = i;
    }
    if (index == config.proxies.size()) return;
    const std::string head = "[control] 隧道「" + name + "」的端口 " +
                             std::to_string(refused_port) + " 已被管理平台收回";
    auto wire = hooks_.lease_port(config, index);
    if (!wire) {
        push_log(head + "，申请新端口失败: " + wire.error());
        return;
    }
    // name still refers to the caller's copy, so it keeps the old name even if leasing changed the
    // one in config.
    const auto& renamed = config.proxies[index].name;
    push_log(head + "，已改用新端口 " + std::to_string(config.proxies[index].remote_port) +
             (renamed != name ? "（隧道名改为「" + renamed + "」）" : ""));
    // prepare rejects a configuration in which an enabled tunnel has no port, so such tunnels are
    // switched off; one of them would otherwise block the change.
    for (auto& p : config.proxies) p.enabled = p.enabled && p.remote_port != 0;
    if (Status st = apply(config); !st) push_log("[control] 换用新端口失败: " + st.error());
}

bool FrpcEngine::clear_recovered_problems() {
    if (!hooks_.local_service_up) return false;
    std::map<std::string, std::string> down;
    {
        std::lock_guard lock(mutex_);
        // The addresses are tested from a copy, so the lock is not held while the hook runs.
        down = local_down_;
    }
    bool cleared = false;
    for (const auto& [name, addr] : down) {
        if (!hooks_.local_service_up(addr)) continue;
        std::lock_guard lock(mutex_);
        auto it = local_down_.find(name);
        // The entry may have changed during the test. If port 8080 answered but the tunnel has
        // since been refused at 9090, the newer problem stays.
        if (it != local_down_.end() && it->second == addr) {
            local_down_.erase(it);
            cleared = true;
        }
    }
    return cleared;
}

}  // namespace tovra
