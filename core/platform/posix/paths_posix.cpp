#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/identity.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tovra::platform {

namespace fs = std::filesystem;

Result<fs::path> user_data_root() {
    // The app's own override first (the tests and the demo run use it on every OS). A relative
    // value is ignored, as XDG_DATA_HOME's is.
    if (const char* home = std::getenv("TOVRA_DATA_HOME"); home != nullptr && home[0] == '/')
        return fs::path(home);
    // Per the XDG base directory rules a relative XDG_DATA_HOME is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/')
        return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return fail("HOME is not set to an absolute path");
    return fs::path(home) / ".local" / "share";
}

Result<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(ec.message());
    return p;
}

fs::path temp_dir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

namespace {

Status check_private_dir(const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(last_os_error_text());
    if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " 不是文件夹，已拒绝使用");
    if (st.st_uid != ::geteuid()) return fail(dir.string() + " 属于其他用户，已拒绝使用");
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(dir.string() + " 对其他用户开放，已拒绝使用");
    return {};
}

}  // namespace

Status ensure_private_dir(const fs::path& dir) {
    // mkdir never follows a link in the last component; an existing entry is then checked as is.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error_text());
    return check_private_dir(dir);
}

namespace {

// The per-user cache folder: $XDG_CACHE_HOME when absolute, else ~/.cache.
Result<fs::path> user_cache_root() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
        return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return fail("HOME is not set to an absolute path");
    return fs::path(home) / ".cache";
}

}  // namespace

Result<fs::path> private_runtime_dir() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
        if (check_private_dir(xdg)) return fs::path(xdg);
    }
    // The shared temporary folder keeps the socket path short; but any local user can take the
    // name there first, and refusing then would let them switch off updates and the
    // single-instance guard. The user's own cache folder is out of their reach.
    fs::path dir = temp_dir() / ("tovra-" + std::to_string(::geteuid()));
    if (ensure_private_dir(dir)) return dir;
    TOVRA_TRY_ASSIGN(auto cache, user_cache_root());
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) return fail(ec.message());
    fs::path own = cache / (std::string(identity::kIdentifier) + "-run");
    TOVRA_TRY(ensure_private_dir(own));
    return own;
}

std::optional<std::string> path_to_utf8(const fs::path& p) {
    const std::string& native = p.native();
    if (!text::is_valid_utf8(native)) return std::nullopt;
    return native;
}

std::string path_to_utf8_lossy(const fs::path& p) { return text::sanitize_utf8(p.native()); }

fs::path path_from_utf8(const std::string& text) { return fs::path(text); }

}  // namespace tovra::platform
