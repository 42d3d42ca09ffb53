#include "app/tunnel_control.hpp"

#include "base/text.hpp"
#include "cloud/leases.hpp"
#include "cloud/operator_api.hpp"
#include "cloud/wire.hpp"
#include "frpc/engine.hpp"

namespace tovra {

namespace {

bool any_enabled(const ClientConfig& config) {
    for (const auto& p : config.proxies)
        if (p.enabled) return true;
    return false;
}

// What a tunnel needs before frpc can carry it, or nothing.
std::optional<std::string> incomplete(const ProxyRule& p) {
    if (text::trim(p.name).empty() || text::trim(p.local_ip).empty() || p.local_port == 0)
        return "隧道「" + p.name + "」信息不完整，请先完善隧道信息";
    return std::nullopt;
}

Result<AllocateWire> lease(const TunnelControl& control, ClientConfig& config, std::size_t i) {
    return control.lease ? control.lease(config, i)
                         : lease_remote_port(config, i, control.cancelled);
}

// Leases a port for every tunnel that is on without one. A tunnel that gets none, or that lacks
// its local side, is switched off; the first such failure is answered (the others are switched off
// all the same).
Status lease_missing(const TunnelControl& control, ClientConfig& config) {
    Status first;
    for (std::size_t i = 0; i < config.proxies.size(); ++i) {
        ProxyRule& p = config.proxies[i];
        if (!p.enabled) continue;
        Status st;
        if (auto why = incomplete(p))
            st = fail(*why);
        else if (p.remote_port != 0)
            continue;
        else if (auto wire = lease(control, config, i); !wire)
            st = fail(wire.failure(), "隧道「" + p.name + "」未能获得远程端口: " + wire.error());
        if (!st) {
            config.proxies[i].enabled = false;
            if (first) first = st;
        }
    }
    return first;
}

// frpc as the configuration says: stopped with no tunnel on, else started or brought to it.
Status converge(FrpcEngine& engine, const ClientConfig& config) {
    if (!any_enabled(config)) {
        if (engine.active()) engine.stop();
        return {};
    }
    return engine.active() ? engine.apply(config) : engine.start(config);
}

}  // namespace

Result<ClientConfig> set_tunnel_enabled(const TunnelControl& control, std::size_t index,
                                        bool enabled) {
    // A file that cannot be read is not switched on the factory configuration's behalf.
    TOVRA_TRY_ASSIGN(ClientConfig config, control.store.load_checked_migrated());
    if (index >= config.proxies.size()) return fail("隧道不存在");
    FrpcEngine& engine = control.engine;

    if (!enabled) {
        config.proxies[index].enabled = false;
        const Status saved = control.store.save(config);
        // Whatever frpc is doing, the tunnel leaves it; should frpc not take the smaller list,
        // no tunnel stays exposed rather than one the user switched off.
        if (engine.active()) {
            if (Status st = converge(engine, config); !st) {
                engine.stop();
                return st.failure();
            }
        }
        if (!saved) return saved.failure();
        return config;
    }

    if (auto why = incomplete(config.proxies[index])) return fail(*why);
    config.proxies[index].enabled = true;
    const Status leased = lease_missing(control, config);
    if (!config.proxies[index].enabled) {
        TOVRA_TRY(control.store.save(config));
        return leased.failure();
    }
    TOVRA_TRY(control.store.save(config));
    const bool was_active = engine.active();
    if (Status st = converge(engine, config); !st) {
        // Saved as off, so the tunnel does not come back on at the next launch; the tunnels
        // that ran before keep running.
        config.proxies[index].enabled = false;
        (void)control.store.save(config);
        if (was_active || engine.active()) (void)converge(engine, config);
        return st.failure();
    }
    return config;
}

std::optional<Error> tunnel_fields_problem(const TunnelFields& f,
                                           const std::vector<ProxyRule>& others) {
    const std::string name(text::trim(f.name));
    if (name.empty()) return fail(Cause::ConfigInvalid, "请填写隧道名称");
    // A name is read back from frpc's log lines: a line break or control character in it would
    // read as more than one line, or none.
    if (!is_plain_name(name))
        return fail(Cause::ConfigInvalid, "隧道名称含有换行或控制字符，请只用普通文字");
    for (const auto& o : others)
        if (text::trim(o.name) == name)
            return fail(Cause::ConfigInvalid, "已有名为「" + name + "」的隧道，请换一个名称");
    if (f.type != "tcp" && f.type != "udp" && f.type != "http" && f.type != "https")
        return fail(Cause::ConfigInvalid, "隧道类型应为 tcp、udp、http 或 https");
    if (text::trim(f.local_ip).empty()) return fail(Cause::ConfigInvalid, "请填写本地 IP");
    if (f.local_port == 0) return fail(Cause::ConfigInvalid, "请填写有效的本地端口");
    return std::nullopt;
}

namespace {

// The fields as they are stored: trimmed, an empty type read as tcp.
TunnelFields tidied(TunnelFields f) {
    f.name = std::string(text::trim(f.name));
    f.local_ip = std::string(text::trim(f.local_ip));
    f.remark = std::string(text::trim(f.remark));
    if (f.type.empty()) f.type = "tcp";
    return f;
}

std::vector<ProxyRule> all_but(const std::vector<ProxyRule>& proxies, std::size_t index) {
    std::vector<ProxyRule> out;
    for (std::size_t i = 0; i < proxies.size(); ++i)
        if (i != index) out.push_back(proxies[i]);
    return out;
}

}  // namespace

Result<ClientConfig> create_tunnel(const TunnelControl& control, const TunnelFields& raw) {
    const TunnelFields f = tidied(raw);
    TOVRA_TRY_ASSIGN(ClientConfig config, control.store.load_checked_migrated());
    if (auto why = tunnel_fields_problem(f, config.proxies)) return *why;
    ProxyRule p;
    p.name = f.name;
    p.type = f.type;
    p.local_ip = f.local_ip;
    p.local_port = f.local_port;
    p.remark = f.remark;
    // Born off: the user switches it on once it is what they want.
    p.enabled = false;
    config.proxies.push_back(std::move(p));
    // Nothing is saved without a port: a half-made tunnel would sit in the list unusable.
    TOVRA_TRY(lease(control, config, config.proxies.size() - 1));
    TOVRA_TRY(control.store.save(config));
    return config;
}

Result<ClientConfig> update_tunnel(const TunnelControl& control, std::size_t index,
                                   const TunnelFields& raw) {
    const TunnelFields f = tidied(raw);
    TOVRA_TRY_ASSIGN(ClientConfig config, control.store.load_checked_migrated());
    if (index >= config.proxies.size()) return fail("隧道不存在");
    if (auto why = tunnel_fields_problem(f, all_but(config.proxies, index))) return *why;
    ProxyRule& p = config.proxies[index];
    p.name = f.name;
    p.type = f.type;
    p.local_ip = f.local_ip;
    p.local_port = f.local_port;
    p.remark = f.remark;
    TOVRA_TRY(control.store.save(config));
    if (config.proxies[index].enabled && control.engine.active())
        TOVRA_TRY(converge(control.engine, config));
    return config;
}

Result<ClientConfig> delete_tunnel(const TunnelControl& control, std::size_t index) {
    TOVRA_TRY_ASSIGN(ClientConfig config, control.store.load_checked_migrated());
    if (index >= config.proxies.size()) return fail("隧道不存在");
    const ProxyRule gone = config.proxies[index];
    config.proxies.erase(config.proxies.begin() + static_cast<std::ptrdiff_t>(index));
    TOVRA_TRY(control.store.save(config));
    FrpcEngine& engine = control.engine;
    // Its public port must close whatever frpc makes of the smaller list.
    if (gone.enabled && engine.active()) {
        if (Status st = converge(engine, config); !st) engine.stop();
    }
    if (gone.remote_port != 0) {
        if (control.give_back)
            control.give_back(config, gone);
        else
            give_back_lease(config, gone);
    }
    return config;
}

Result<ClientConfig> change_tunnel_port(const TunnelControl& control, std::size_t index) {
    TOVRA_TRY_ASSIGN(ClientConfig config, control.store.load_checked_migrated());
    if (index >= config.proxies.size()) return fail("隧道不存在");
    if (auto why = incomplete(config.proxies[index])) return fail(*why);
    const ProxyRule old = config.proxies[index];
    if (auto wire = lease(control, config, index); !wire)
        return fail(wire.failure(),
                    "隧道「" + old.name + "」未能获得新的远程端口: " + wire.error());
    config.proxies[index].enabled = true;
    TOVRA_TRY(control.store.save(config));
    // The platform's own binding would otherwise keep the old port for this client.
    if (control.give_back)
        control.give_back(config, old);
    else
        give_back_lease(config, old);
    FrpcEngine& engine = control.engine;
    const bool was_active = engine.active();
    if (Status st = converge(engine, config); !st) {
        config.proxies[index].enabled = false;
        (void)control.store.save(config);
        if (was_active || engine.active()) (void)converge(engine, config);
        return st.failure();
    }
    return config;
}

Result<ClientConfig> run_saved_tunnels(const TunnelControl& control, bool restart) {
    // A file that cannot be read leaves frpc as it is: its tunnels keep running.
    TOVRA_TRY_ASSIGN(ClientConfig config, control.store.load_checked_migrated());
    const ClientConfig before = config;
    const Status leased = lease_missing(control, config);
    if (config != before) TOVRA_TRY(control.store.save(config));
    // The tunnels that got a port run all the same; the log says why the others stay off.
    if (!leased) control.engine.push_log("[control] " + leased.error());
    if (restart && control.engine.active() && any_enabled(config)) control.engine.stop();
    TOVRA_TRY(converge(control.engine, config));
    return config;
}

}  // namespace tovra
