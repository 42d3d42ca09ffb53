#pragma once
#include "app/command_table.hpp"

namespace tovra {
// apply_app_update.
void register_updater_commands(CommandTable& table);
}  // namespace tovra
