#pragma once
#include "app/command_table.hpp"

namespace tovra {
// list_listening_ports, list_local_ips.
void register_probes_commands(CommandTable& table);
}  // namespace tovra
