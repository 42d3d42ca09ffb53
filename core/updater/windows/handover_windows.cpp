#include <windows.h>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/windows/wide.hpp"
#include "updater/handover.hpp"

namespace tovra::updater {

namespace {

// Windows PowerShell 5.1 reads a script without a byte-order mark in the ANSI code page, which
// would garble every non-ASCII path in it (a Chinese user name in %TEMP%).
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::wstring powershell_program() {
    return platform::win::system_program(L"WindowsPowerShell\\v1.0\\powershell.exe");
}

}  // namespace

std::vector<std::string_view> installer_extensions() { return {".exe"}; }

std::string default_installer_name(std::string_view safe_version) {
    return "TOVRA_" + std::string(safe_version) + "_x64-setup.exe";
}

// The update folder is always under %TEMP% here, and the short form reads better.
std::string log_path_for_message(const std::filesystem::path&) {
    return "%TEMP%\\tovra-ota\\ota.log";
}

std::string script_file_name(std::uint32_t pid) {
    return "tovra-ota-" + std::to_string(pid) + ".ps1";
}

std::string render_handover_script(const HandoverValues& values) {
    return std::string(kUtf8Bom) + render_powershell_script(values);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

Status launch_handover_script(const std::filesystem::path& script) {
    auto text = platform::path_to_utf8(script);
    if (!text) return fail("更新脚本路径包含无效字符");
    // Started by its full path in the system folder, never through the search path, which
    // would look in the app's own folder first.
    const std::wstring program = powershell_program();
    auto program_text = platform::win::narrow_strict(program);
    if (!program_text) return fail("更新脚本路径包含无效字符");
    // -Command takes the command as one argument, quoted for the C runtime's splitting.
    std::wstring command = platform::win::widen(
        windows_argument_quote(*program_text) + " -NoProfile -Command " +
        windows_argument_quote(powershell_launch_command(*text, *program_text)));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = nullptr;
    si.hStdError = nullptr;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return fail("启动更新脚本失败: " + platform::last_os_error_text());
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

}  // namespace tovra::updater
