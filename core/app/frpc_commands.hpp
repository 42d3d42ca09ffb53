#pragma once
#include "app/command_table.hpp"

namespace tovra {
// start_engine, stop_engine, get_engine_status, resolve_frpc_path, get_working_dir,
// open_working_dir.
void register_frpc_commands(CommandTable& table);
}  // namespace tovra
