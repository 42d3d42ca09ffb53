#pragma once
// frpc's admin API on loopback: the per-tunnel state it reports and the reload of frpc.toml. Every
// call carries the per-run credentials; without them frpc answers nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_strict.hpp"
#include "base/result.hpp"
#include "config/client_config.hpp"

namespace tovra {

// The cause a text of frpc's (a log line, a tunnel's error) names; None when it names none.
// frpc's texts are English and stable across its releases; this is the one place that reads them.
Cause frpc_cause(std::string_view text);

ordered_json to_json(const std::vector<TunnelStatus>& tunnels);

// The tunnels a configuration asks frpc for (the enabled ones, in list order), all in one state.
std::vector<TunnelStatus> wanted_tunnels(const ClientConfig& config, TunnelState state);

// Lays frpc's /api/status answer over the wanted tunnels: each tunnel frpc reports takes its
// state, error and address; a wanted tunnel frpc does not list (yet) is waiting; one frpc lists
// but nobody asked for is added at the end. No answer, or one that is not frpc's JSON, leaves
// every tunnel unknown.
std::vector<TunnelStatus> merge_tunnel_status(std::vector<TunnelStatus> wanted,
                                              const std::optional<std::string>& answer);

struct AdminAccess {
    std::uint16_t port = 0;
    std::string user;
    std::string password;
};

// A fresh random credential: 32 hexadecimal digits from the system's random source.
std::string random_credential();

// GET /api/status; the body, or the cause when frpc did not answer with 200.
Result<std::string> fetch_tunnel_status(const AdminAccess& access);
// GET /api/reload; fails with frpc's answer or the cause when frpc did not answer with 200.
Status request_reload(const AdminAccess& access);

}  // namespace tovra
