#include <windows.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "updater/handover.hpp"

namespace tovra::updater {

std::string installer_file_name(std::string_view safe_version, std::string_view) {
    return "TOVRA_" + std::string(safe_version) + "_x64-setup.exe";
}

std::string script_file_name(std::uint32_t pid) {
    return "tovra-ota-" + std::to_string(pid) + ".ps1";
}

std::string render_handover_script(const HandoverValues& values) {
    return render_powershell_script(values);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

static std::wstring widen(const std::string& s) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

Status launch_handover_script(const std::filesystem::path& script) {
    auto text = platform::path_to_utf8(script);
    if (!text) return fail("更新脚本路径包含无效字符");
    std::wstring command = L"powershell.exe -NoProfile -Command \"" +
                           widen(powershell_launch_command(*text)) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = nullptr;
    si.hStdError = nullptr;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return fail("启动更新脚本失败: " + platform::last_os_error_text());
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

}  // namespace tovra::updater
