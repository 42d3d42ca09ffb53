#include <windows.h>

#include <filesystem>

#include "base/json_strict.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/windows/child_process.hpp"
#include "platform/windows/wide.hpp"
#include "updater/handover.hpp"

namespace tovra::updater {

namespace {

// The hand-over program shipped beside tovra.exe.
constexpr const wchar_t* kHandoverProgram = L"tovra-handover.exe";

}  // namespace

std::vector<std::string_view> installer_extensions() { return {".exe"}; }

std::string default_installer_name(std::string_view safe_version) {
    return "TOVRA_" + std::string(safe_version) + "_x64-setup.exe";
}

// The update folder is always under %TEMP% here, and the short form reads better.
std::string log_path_for_message(const std::filesystem::path&) {
    return "%TEMP%\\tovra-ota\\ota.log";
}

// What the hand-over program is to do, read by it from the update folder.
std::string script_file_name(std::uint32_t pid) {
    return "tovra-ota-" + std::to_string(pid) + ".json";
}

std::string render_handover_script(const HandoverValues& values) {
    ordered_json j;
    j["pid"] = values.pid;
    j["setup"] = values.setup;
    j["preferredApp"] = values.preferred_app;
    j["log"] = values.log;
    return j.dump(2) + "\n";
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

Status launch_handover_script(const std::filesystem::path& script) {
    namespace fs = std::filesystem;
    auto exe = platform::executable_path();
    if (!exe) return fail("启动更新脚本失败: " + exe.error());
    const fs::path shipped = exe->parent_path() / kHandoverProgram;
    // Run from a copy in the update folder (this user's alone): the installer replaces the one
    // beside tovra.exe, which it could not while that one runs.
    const fs::path copy = script.parent_path() / kHandoverProgram;
    if (!::CopyFileW(shipped.c_str(), copy.c_str(), FALSE))
        return fail("启动更新脚本失败: " + platform::path_to_utf8_lossy(shipped) + ": " +
                    platform::last_os_error_text());
    std::wstring command = L"\"" + copy.native() + L"\" \"" + script.native() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Out of any job the app runs in (a launcher's, a terminal's), so the app's exit cannot take
    // the hand-over along; where the job allows no breakaway, inside it.
    BOOL created = platform::win::create_child_process(
        copy.native(), command, FALSE, CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
    if (!created && ::GetLastError() == ERROR_ACCESS_DENIED)
        created = platform::win::create_child_process(copy.native(), command, FALSE, 0, nullptr,
                                                      nullptr, &si, &pi);
    if (!created) return fail("启动更新脚本失败: " + platform::last_os_error_text());
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

}  // namespace tovra::updater
