#pragma once
// Tells the platform which local tunnel each leased remote port now serves, so a lease the
// platform handed out is tied to the tunnel that uses it once frpc has started.
#include "config/client_config.hpp"

namespace tovra {

// Binds every lease in the configuration to its tunnel. Runs in the background and never
// blocks the caller; failures are not reported because a binding only refreshes what the
// platform already knows and the next start binds again.
void bind_leases(const ClientConfig& config);

}  // namespace tovra
