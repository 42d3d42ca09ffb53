#include <set>

#include "base/text.hpp"
#include "config/frpc_toml.hpp"
#include "frpc/admin_port.hpp"
#include "frpc/engine.hpp"

namespace tovra {

namespace {

std::string_view program_of(const ClientConfig& c) {
    return c.frpc_program ? text::trim(*c.frpc_program) : std::string_view();
}

// Everything frpc needs before it can log in, and the program itself; a change here cannot be
// reloaded.
bool same_server(const ClientConfig& a, const ClientConfig& b) {
    return a.server_addr == b.server_addr && a.server_port == b.server_port &&
           text::trim(a.token) == text::trim(b.token) && a.frpc_log_level == b.frpc_log_level &&
           a.web_port == b.web_port && program_of(a) == program_of(b);
}

}  // namespace

Status FrpcEngine::apply(const ClientConfig& config) {
    // Prepared once: the checks and the save are not repeated by the start that may follow.
    auto dir_lock = prepare(config);
    if (!dir_lock) return dir_lock.failure();
    bool running = false;
    bool reloadable = false;
    bool unchanged = false;
    AdminAccess admin;
    {
        std::lock_guard lock(mutex_);
        running = child_.has_value();
        if (running && running_config_) {
            admin = child_->admin;
            const bool server_kept = same_server(*running_config_, config);
            // Each text made once: with thousands of tunnels they are the largest work here.
            if (server_kept) {
                const auto was = render_frpc_toml(*running_config_);
                const auto now = render_frpc_toml(config);
                unchanged = was.ok() && now.ok() && *was == *now;
            }
            reloadable = server_kept && status_ == EngineState::Connected;
        }
        if (running) want_locked(config);
    }
    if (!running) return start_prepared(config, *dir_lock);
    if (unchanged) return {};

    if (reloadable) {
        std::unique_lock reloading(reload_mutex_);
        // The running frpc keeps the admin port it was started with.
        Status reloaded = write_toml(with_admin_port(config, admin.port));
        if (reloaded) reloaded = request_reload(admin);
        if (reloaded) {
            std::vector<TunnelStatus> tunnels = wanted_tunnels(config, TunnelState::Waiting);
            {
                std::lock_guard lock(mutex_);
                // A tunnel new to frpc may find frps still holding it from a moment ago.
                std::set<std::string> before;
                if (running_config_)
                    for (const auto& p : running_config_->proxies)
                        if (p.enabled) before.insert(p.name);
                for (const auto& p : config.proxies)
                    if (p.enabled && before.count(p.name) == 0) {
                        asked_since_[p.name] = Clock::now();
                        readded_.erase(p.name);
                    }
                running_config_ = config;
                // Tunnels that stay keep what frpc said of them until the next poll.
                for (auto& t : tunnels) {
                    const auto known = reported_index_.find(t.name);
                    if (known != reported_index_.end() && reported_[known->second].type == t.type)
                        t = reported_[known->second];
                }
            }
            reloading.unlock();
            push_log("[control] tunnel list reloaded by frpc, no restart");
            set_tunnels(std::move(tunnels));
            bind_beside(config);
            poll_soon();
            return {};
        }
        reloading.unlock();
        push_log("[control] reload failed: " + reloaded.error() + "; restarting frpc");
    } else {
        push_log("[control] restarting frpc to apply the changed settings");
    }
    stop();
    return start_prepared(config, *dir_lock);
}

}  // namespace tovra
