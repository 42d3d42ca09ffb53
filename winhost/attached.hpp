#pragma once
// tovra.exe on a data folder another TOVRA program already runs: no second core, but a window and
// a tray of that one, reached through its console.
#include <windows.h>

#include <filesystem>

#include "app/running_core.hpp"
#include "base/language.hpp"
#include "single_instance.hpp"

namespace tovra::winhost {

// Runs until the user closes it (after asking whether to stop that core's tunnels) or the core is
// gone; the process's exit code. `core` serves a console (its port is not 0).
int run_attached(HINSTANCE instance, const RunningCore& core, const std::filesystem::path& data_dir,
                 Language language, SingleInstance& guard);

}  // namespace tovra::winhost
