#pragma once
// Switching tunnels on and off, owned by the core so every host (the page, the tray, the service)
// means the same thing by it: lease what is missing, save once, then bring frpc to what was saved.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cloud/leases.hpp"
#include "cloud/wire.hpp"
#include "config/client_config.hpp"
#include "config/store.hpp"

namespace tovra {

class FrpcEngine;

// Leases a public port for the tunnel at the index and applies it to the configuration.
using LeaseFn = std::function<Result<AllocateWire>(ClientConfig&, std::size_t)>;

// Gives a lease back to the platform; the outcome is not needed.
using GiveBackFn = std::function<void(const ClientConfig&, const ProxyRule&)>;

struct TunnelControl {
    const ConfigStore& store;
    FrpcEngine& engine;
    LeaseFn lease;         // lease_remote_port when empty
    GiveBackFn give_back;  // give_back_lease when empty
    // Whether the user called the switch off while it waits on the platform (for a port); asked
    // about once a second by the default lease.
    std::function<bool()> cancelled;
};

// What the user types for a tunnel; the rest (its port, its lease, its switch) is the core's.
struct TunnelFields {
    std::string name;
    std::string type;
    std::string local_ip;
    std::uint16_t local_port = 0;
    std::string remark;
};

// Why the fields cannot make a tunnel beside `others` (the other tunnels), or nothing. Names are
// trimmed before the comparison: frpc refuses two tunnels of one name.
std::optional<Error> tunnel_fields_problem(const TunnelFields& fields,
                                           const std::vector<ProxyRule>& others);

// A new tunnel, switched off, with a public port leased for it; saved once, and only when the
// port was leased. Answers the saved configuration (the new tunnel last).
Result<ClientConfig> create_tunnel(const TunnelControl& control, const TunnelFields& fields);

// The tunnel's own fields replaced (its port, lease and switch stay); saved, and when the tunnel
// is on, frpc is brought to it. Answers the saved configuration.
Result<ClientConfig> update_tunnel(const TunnelControl& control, std::size_t index,
                                   const TunnelFields& fields);

// The tunnel leaves frpc first (frpc stops when it was the last one on), then the list, and its
// port goes back to the operator's server. Answers the saved configuration.
Result<ClientConfig> delete_tunnel(const TunnelControl& control, std::size_t index);

// Switches the saved tunnel at `index` and brings frpc to the result; answers the saved
// configuration. A switch-off is always honoured: the tunnel is saved as off and leaves frpc,
// and frpc is stopped when no tunnel stays on, whatever state it was in. A switch-on that cannot
// be carried out (no port, frpc refused) leaves the tunnel saved as off and answers why. A tunnel
// that has its port is bound to it first: a platform that takes the request and does not answer
// within its time-out would leave frps waiting on it too, so the switch turns back with cause
// Timeout instead of showing "connecting" for as long as frps waits.
Result<ClientConfig> set_tunnel_enabled(const TunnelControl& control, std::size_t index,
                                        bool enabled);

// For a tunnel whose public port something else holds on the server: leases a new port, saves
// it with the tunnel switched on, gives the old lease back and brings frpc to the result. The new
// port is leased before the old one is given back, so the platform cannot hand the same one out
// again. A failed lease changes nothing; answers the saved configuration.
Result<ClientConfig> change_tunnel_port(const TunnelControl& control, std::size_t index);

// Brings frpc to the saved configuration: leases ports for tunnels that are on without one (a
// tunnel that gets none is saved as off and the log says why), then starts, reloads or stops frpc.
// `restart` starts frpc afresh even when it runs. Answers the saved configuration. A saved file
// that cannot be read is an error that leaves frpc untouched.
Result<ClientConfig> run_saved_tunnels(const TunnelControl& control, bool restart);

}  // namespace tovra
