#pragma once
#include "app/command_table.hpp"

namespace tovra {
// run_diagnosis.
void register_diagnose_commands(CommandTable& table);
}  // namespace tovra
