#pragma once
// Tells the platform, just before frpc starts, that the leased ports of the enabled tunnels are in
// use again.
#include "config/client_config.hpp"

namespace tovra {

// Posts one binding per enabled tunnel, in list order, one after the other. Never fails: every
// outcome is ignored, because a tunnel whose binding did not reach the platform is started all
// the same. Blocks for up to the platform time-out per unreachable tunnel.
void bind_leases(const ClientConfig& config);

}  // namespace tovra
