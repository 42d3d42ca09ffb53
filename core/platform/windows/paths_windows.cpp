// windows.h first: the other Windows headers build on its definitions.
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cstdlib>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/windows/wide.hpp"

namespace tovra::platform {

namespace fs = std::filesystem;

Result<fs::path> user_data_root() {
    // A relative override is ignored, as XDG_DATA_HOME is on Linux.
    if (const wchar_t* home = ::_wgetenv(L"TOVRA_DATA_HOME"); home != nullptr && home[0] != L'\0') {
        fs::path p(home);
        if (p.is_absolute()) return p;
    }
    // The shell allocates this string and leaves freeing it to the caller, on failure as well as
    // success.
    PWSTR raw = nullptr;
    const HRESULT hr =
        ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &raw);
    if (FAILED(hr)) {
        if (raw != nullptr) ::CoTaskMemFree(raw);
        return fail(os_error_text(static_cast<int>(hr)));
    }
    // Copies the text, so the shell's buffer can be released before returning.
    fs::path p(raw);
    ::CoTaskMemFree(raw);
    return p;
}

Result<fs::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        // A path that doesn't fit is cut and the full buffer size returned, so only a result below
        // the size proves the path is whole.
        const DWORD n =
            ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return fail(last_os_error_text());
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        // Doubling from 260 gives 520, 1040 and so on up to 33280, the first size past this limit;
        // a path still cut there is an error.
        if (buffer.size() >= 32768) return fail(os_error_text(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

fs::path temp_dir() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    // A result above MAX_PATH is the size needed, not a length written, so the buffer must not be
    // read then.
    if (n == 0 || n > MAX_PATH) {
        std::error_code ec;
        fs::path p = fs::temp_directory_path(ec);
        return ec ? fs::path(L"C:\\Windows\\Temp") : p;
    }
    // Windows ends this path with a backslash. "C:\Temp\" becomes "C:\Temp", while the length
    // limit of 3 keeps a drive root such as "C:\" intact, since "C:" would mean that drive's
    // current folder.
    std::wstring text(buffer, n);
    while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    return fs::path(text);
}

// %TEMP% is the user's own folder (under the profile, closed to other users) on Windows.
Result<fs::path> private_runtime_dir() { return temp_dir(); }

// Creates one level only, so the parent must exist; a folder already there is accepted once its
// attributes are checked.
Status ensure_private_dir(const fs::path& dir) {
    if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(last_os_error_text());
    // A junction or link planted in its place is not the folder we made.
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(last_os_error_text());
    // ERROR_ALREADY_EXISTS is also reported when a plain file has the name, so the type is tested
    // here.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return fail(path_to_utf8_lossy(dir) + " 不是文件夹，已拒绝使用");
    return {};
}

std::optional<std::string> path_to_utf8(const fs::path& p) {
    return win::narrow_strict(p.native());
}

std::string path_to_utf8_lossy(const fs::path& p) { return win::narrow(p.native()); }

fs::path path_from_utf8(const std::string& text) { return fs::path(win::widen(text)); }

}  // namespace tovra::platform
