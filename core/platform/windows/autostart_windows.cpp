// Autostart through the current user's Run key: the value "TOVRA" holds the quoted program path.
#include <windows.h>

#include <string>

#include "base/identity.hpp"
#include "platform/autostart.hpp"
#include "platform/files.hpp"

namespace tovra::platform {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Task Manager and Settings record that the user switched a Run entry off.
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::wstring value_name() {
    const auto name = identity::kProductName;
    return std::wstring(name.begin(), name.end());  // ASCII product name
}

std::string reg_error(const char* what, LSTATUS code) {
    return std::string(what) + ": " + os_error_text(static_cast<int>(code));
}

// Explorer skips a Run value whose StartupApproved record starts with an odd byte (disabled).
bool approved(HKEY root, const std::wstring& name) {
    BYTE data[12] = {};
    DWORD size = sizeof data;
    const LSTATUS rc =
        RegGetValueW(root, kApprovedKey, name.c_str(), RRF_RT_REG_BINARY, nullptr, data, &size);
    if (rc != ERROR_SUCCESS || size == 0) return true;
    return (data[0] & 1) == 0;
}

}  // namespace

Result<bool> autostart_enabled() {
    const std::wstring name = value_name();
    const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ,
                                    nullptr, nullptr, nullptr);
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS) return fail(reg_error("无法读取自启动项", rc));
    return approved(HKEY_CURRENT_USER, name);
}

Status enable_autostart(const std::filesystem::path& executable, std::string_view argument) {
    if (!executable.is_absolute()) return fail("程序路径不是绝对路径");
    // Quoted, so a path with spaces is one program and not a program plus arguments; the host's
    // own fixed option (plain letters and dashes) after it.
    std::wstring command = L"\"" + executable.wstring() + L"\"";
    if (!argument.empty()) command += L" " + std::wstring(argument.begin(), argument.end());
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 &key, nullptr);
    if (rc != ERROR_SUCCESS) return fail(reg_error("无法写入自启动项", rc));
    const std::wstring name = value_name();
    rc =
        RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return fail(reg_error("无法写入自启动项", rc));
    // A switch-off recorded earlier by Task Manager would keep the new entry from running.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str());
    return {};
}

Status disable_autostart() {
    const std::wstring name = value_name();
    const LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
        return fail(reg_error("无法删除自启动项", rc));
    return {};
}

}  // namespace tovra::platform
