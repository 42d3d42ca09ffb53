#pragma once
#include "app/command_table.hpp"

namespace tovra {
// get_autostart_enabled, set_autostart_enabled.
void register_autostart_commands(CommandTable& table);
}  // namespace tovra
