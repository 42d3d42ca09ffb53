#pragma once
// Per-user locations, behind one neutral header; each OS has its own implementation file.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tovra::platform {

// The per-user application-data root: $TOVRA_DATA_HOME when it is set to an absolute path (on
// every OS, so tests and demos never touch the user's real data), else roaming AppData on
// Windows and $XDG_DATA_HOME (default ~/.local/share) elsewhere. The error is the cause, without
// prefix.
Result<std::filesystem::path> user_data_root();

// Full path of the running program's executable, or the OS error text.
Result<std::filesystem::path> executable_path();

// The user's temporary directory.
std::filesystem::path temp_dir();

// A folder no other user can reach, for the single-instance socket and the update files, where
// another local user must not be able to plant a file, a link or a listener first. On Linux the
// per-user runtime folder ($XDG_RUNTIME_DIR) when it is set and safe, otherwise
// "<temp>/tovra-<uid>" (made safe by ensure_private_dir), and when someone else holds that name,
// "<cache>/com.molvek.tovra-run" under the user's own cache folder ($XDG_CACHE_HOME, default
// ~/.cache), owner-only; on Windows the per-user temporary folder.
Result<std::filesystem::path> private_runtime_dir();

// Creates the folder (its parent must exist) with owner-only rights, or accepts it when it already
// is a real folder (not a link) of this user that no one else may enter. Anything else is refused
// and left as it is: a folder someone else made first is never used.
Status ensure_private_dir(const std::filesystem::path& dir);

// Path as UTF-8 text; nullopt when it is not valid Unicode.
std::optional<std::string> path_to_utf8(const std::filesystem::path& p);
// Path as text for messages: what is not valid Unicode becomes U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& p);
// The one way a UTF-8 text becomes a path. (On Windows std::filesystem::path(std::string) would
// read the bytes in a narrow code page and break every non-ASCII name.)
std::filesystem::path path_from_utf8(const std::string& text);

}  // namespace tovra::platform
