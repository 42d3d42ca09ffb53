#pragma once
#include "app/command_table.hpp"

namespace tovra {
// set_tunnel_enabled, reconnect_tunnels.
void register_tunnel_commands(CommandTable& table);
}  // namespace tovra
