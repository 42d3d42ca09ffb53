#pragma once
#include <vector>

#include "config/client_config.hpp"
#include "frpc/admin_api.hpp"
#include "frpc/engine_status.hpp"

namespace tovra {

// The overall state of the wanted tunnels (none wanted: null) from what is shown of each, the
// engine's state and whether a restart is planned.
TunnelSummary summarize_tunnels(const ClientConfig* wanted, const std::vector<TunnelStatus>& shown,
                                EngineState status, bool retrying);

}  // namespace tovra
