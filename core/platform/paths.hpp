#pragma once
// Per-user locations, behind one neutral header; each OS has its own implementation file.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tovra::platform {

// The per-user application-data root: roaming AppData on Windows, $XDG_DATA_HOME (default
// ~/.local/share) elsewhere. The error is the cause, without prefix.
Result<std::filesystem::path> user_data_root();

// Full path of the running program's executable, or the OS error text.
Result<std::filesystem::path> executable_path();

// The user's temporary directory.
std::filesystem::path temp_dir();

// Path as UTF-8 text; nullopt when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const std::filesystem::path& p);
std::filesystem::path path_from_utf8(const std::string& text);

}  // namespace tovra::platform
