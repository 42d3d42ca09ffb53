#pragma once
// The per-user log-on entry named after the product ("TOVRA") that starts the program (with one
// argument where the host asks for one, to tell a log-on launch). The registration itself is the
// authority on whether autostart is on; nothing caches it. Each OS has its own implementation file.
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tovra::platform {

// True when the entry exists and the desktop would act on it at log-on.
Result<bool> autostart_enabled();

// Creates or replaces the entry so that it launches `executable` (an absolute path), with
// `argument` when it is not empty. Registering twice leaves one entry.
Status enable_autostart(const std::filesystem::path& executable, std::string_view argument = {});

// Removes the entry; an entry that is already gone is success.
Status disable_autostart();

}  // namespace tovra::platform
