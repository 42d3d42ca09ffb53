#pragma once
#include "app/command_table.hpp"

namespace tovra {
// allocate_remote_port, release_remote_port, fetch_announcements, check_app_update.
void register_cloud_commands(CommandTable& table);
}  // namespace tovra
