#pragma once
#include "app/command_table.hpp"

namespace tovra {
// get_config, save_client_config, ensure_proxy_defaults, preview_toml.
void register_config_commands(CommandTable& table);
}  // namespace tovra
