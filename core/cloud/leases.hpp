#pragma once
// Public ports leased from the operator's server: allocation and release for one tunnel, and
// the binding that tells the operator's server, just before frpc starts, that the leases are in use
// again.
#include <chrono>
#include <cstddef>
#include <functional>

#include "base/json_strict.hpp"
#include "base/result.hpp"
#include "cloud/wire.hpp"
#include "config/client_config.hpp"
#include "config/store.hpp"

namespace tovra {

// How long a start gives the bindings, all together; a slow server must not hold frpc back.
inline constexpr std::chrono::milliseconds kBindWait{2000};
// The bindings run this many at a time, so thousands of tunnels cost a few threads and sockets.
inline constexpr std::size_t kBindWorkers = 6;

// Posts one binding per enabled tunnel, kBindWorkers at a time, and returns once all are
// answered or `wait` has passed; then every exchange still under way is cut off and the ones not
// begun are dropped, so nothing outlives the call. Never fails: every outcome is ignored, because
// a tunnel whose binding did not reach the operator's server is started all the same.
void bind_leases(const ClientConfig& config, std::chrono::milliseconds wait = kBindWait);

// What the operator's server said to one binding: it holds the port for the tunnel, it no longer
// does (it knows no such lease, or has given the port to another), or no clear answer came.
// TimedOut: the server took the request and said nothing within the time-out (it hangs);
// Cancelled: `cancelled` said so while waiting.
enum class LeaseBinding { Bound, Gone, Unanswered, TimedOut, Cancelled };
LeaseBinding bind_lease(const ClientConfig& config, const ProxyRule& proxy,
                        const std::function<bool()>& cancelled = {});

// Asks the operator's server for a port for the tunnel at `index` and applies the reply to `config`
// without saving; on failure `config` is unchanged.
Result<AllocateWire> lease_remote_port(ClientConfig& config, std::size_t index,
                                       const std::function<bool()>& cancelled = {});

// Asks the operator's server for a port for the tunnel at `index`, applies the reply to the
// configuration and saves it. Answers [updated configuration, allocation record]; on any failure
// nothing is changed or saved.
Result<ordered_json> allocate_remote_port(const ConfigStore& store, ClientConfig config,
                                          std::size_t index);

// Gives one lease back (outcome ignored); the configuration is neither changed nor saved.
void give_back_lease(const ClientConfig& config, const ProxyRule& proxy);

// Gives the tunnel's port back (outcome ignored), clears its lease and saves. Answers the updated
// configuration; only a missing tunnel or a failed save is an error.
Result<ClientConfig> release_remote_port(const ConfigStore& store, ClientConfig config,
                                         std::size_t index);

}  // namespace tovra
