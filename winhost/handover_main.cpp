// tovra-handover.exe: finishes an update after the app has exited. The app verifies the
// installer, writes what to do into the update folder and starts a copy of this program from
// there (the installer replaces the one beside tovra.exe). It waits for the app to end, runs the
// installer silently, checks its exit code and starts the app again: the new copy, or the old one
// when the install failed, so the user is never left without it. Every step goes to ota.log.
//
// A native program rather than a script: a script run with a bypassed execution policy is
// refused by policy on managed machines and flagged by antivirus software.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_strict.hpp"
#include "platform/windows/child_process.hpp"
#include "platform/windows/wide.hpp"

namespace {

namespace fs = std::filesystem;
using tovra::platform::win::narrow;
using tovra::platform::win::widen;

constexpr DWORD kAppExitWaitMs = 10 * 60 * 1000;
constexpr DWORD kInstallerWaitMs = 10 * 60 * 1000;
constexpr int kRelaunchAttempts = 5;

struct Instructions {
    DWORD pid = 0;
    fs::path setup;
    fs::path app;
    fs::path log;
};

fs::path g_log;

void ota_log(const std::string& message) {
    if (g_log.empty()) return;
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%04u-%02u-%02u %02u:%02u:%02u] ", t.wYear, t.wMonth,
                  t.wDay, t.wHour, t.wMinute, t.wSecond);
    const std::string line = stamp + message + "\n";
    HANDLE file = ::CreateFileW(g_log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
}

std::string text(const fs::path& p) { return narrow(p.native()); }

std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : L"";
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    return narrow(message) + " (os error " + std::to_string(code) + ")";
}

std::optional<Instructions> read_instructions(const fs::path& file) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string body;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) body.append(buffer, n);
    ::CloseHandle(h);
    auto parsed = tovra::parse_json_strict(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& j = *parsed;
    const auto string_at = [&j](const char* key) -> std::optional<std::wstring> {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_string()) return std::nullopt;
        return widen(it->get<std::string>());
    };
    const auto pid = j.find("pid");
    auto setup = string_at("setup");
    auto app = string_at("preferredApp");
    auto log = string_at("log");
    if (pid == j.end() || !pid->is_number_unsigned() || !setup || !app || !log) return std::nullopt;
    return Instructions{pid->get<DWORD>(), fs::path(*setup), fs::path(*app), fs::path(*log)};
}

// Started with its own folder as the working folder, as Explorer starts a program.
std::optional<DWORD> start(const fs::path& program, const std::wstring& arguments, HANDLE* process,
                           DWORD* error) {
    std::wstring line = L"\"" + program.native() + L"\"";
    if (!arguments.empty()) line += L" " + arguments;
    const std::wstring folder = program.parent_path().native();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Out of any job this program runs in, so whoever started it cannot take the app along when
    // it ends; where the job allows no breakaway, inside it.
    BOOL created = tovra::platform::win::create_child_process(program.native(), line, FALSE,
                                                              CREATE_BREAKAWAY_FROM_JOB, nullptr,
                                                              folder.c_str(), &si, &pi);
    if (!created && ::GetLastError() == ERROR_ACCESS_DENIED)
        created = tovra::platform::win::create_child_process(program.native(), line, FALSE, 0,
                                                             nullptr, folder.c_str(), &si, &pi);
    if (!created) {
        *error = ::GetLastError();
        return std::nullopt;
    }
    ::CloseHandle(pi.hThread);
    if (process != nullptr)
        *process = pi.hProcess;
    else
        ::CloseHandle(pi.hProcess);
    return pi.dwProcessId;
}

void wait_for_app(DWORD pid) {
    HANDLE app = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (app == nullptr) return;  // already gone
    if (::WaitForSingleObject(app, kAppExitWaitMs) == WAIT_TIMEOUT) {
        ota_log("timeout waiting for app exit; continue install");
        ::TerminateProcess(app, 1);
        ::WaitForSingleObject(app, 5000);
    }
    ::CloseHandle(app);
}

// The installer's outcome: true when it ended with 0.
bool run_installer(const fs::path& setup) {
    ota_log("running silent installer");
    HANDLE process = nullptr;
    DWORD error = 0;
    if (!start(setup, L"/S", &process, &error)) {
        ota_log("installer failed: " + error_text(error));
        return false;
    }
    if (::WaitForSingleObject(process, kInstallerWaitMs) == WAIT_TIMEOUT) {
        ::TerminateProcess(process, 1);
        ::CloseHandle(process);
        ota_log("installer failed: installer timeout (10min)");
        return false;
    }
    DWORD code = 1;
    ::GetExitCodeProcess(process, &code);
    ::CloseHandle(process);
    ota_log("installer exit=" + std::to_string(code));
    if (code != 0) {
        ota_log("installer failed: exit=" + std::to_string(code));
        return false;
    }
    return true;
}

// The installer upgrades in place, so the app is where it ran from; the installer's own folder
// is the other place it can be.
std::optional<fs::path> resolve_app(const fs::path& preferred) {
    std::error_code ec;
    if (fs::is_regular_file(preferred, ec)) return preferred;
    wchar_t local[MAX_PATH * 2];
    const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH * 2);
    if (n > 0 && n < MAX_PATH * 2) {
        const fs::path installed = fs::path(local) / L"Programs" / L"TOVRA" / L"tovra.exe";
        if (fs::is_regular_file(installed, ec)) return installed;
    }
    return std::nullopt;
}

bool relaunch(const fs::path& app) {
    for (int attempt = 1; attempt <= kRelaunchAttempts; ++attempt) {
        ota_log("relaunch attempt #" + std::to_string(attempt));
        ota_log("relaunch try path=" + text(app));
        DWORD error = 0;
        if (auto pid = start(app, L"", nullptr, &error)) {
            ota_log("relaunch ok pid=" + std::to_string(*pid));
            return true;
        }
        ota_log("relaunch failed: " + error_text(error));
        ::Sleep(2000);
    }
    return false;
}

int run(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    const auto instructions = read_instructions(fs::path(argv[1]));
    if (!instructions) return 2;
    g_log = instructions->log;
    ota_log("OTA start pid=" + std::to_string(instructions->pid));
    ota_log("setup=" + text(instructions->setup));
    ota_log("preferredApp=" + text(instructions->app));

    wait_for_app(instructions->pid);

    std::error_code ec;
    if (!fs::is_regular_file(instructions->setup, ec)) {
        ota_log("ERROR setup missing");
        return 2;
    }
    const bool installed = run_installer(instructions->setup);

    const auto app = resolve_app(instructions->app);
    ota_log("resolved app=" + (app ? text(*app) : std::string("<null>")));
    if (!app) {
        ota_log("ERROR cannot find tovra.exe after install");
        return 4;
    }
    if (!relaunch(*app)) {
        ota_log("ERROR relaunch failed after retries");
        return 5;
    }
    if (!installed) {
        ota_log("ERROR update not installed; the previous copy was relaunched");
        return 3;
    }
    ota_log("OTA done");
    return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return run(__argc, __wargv); }
