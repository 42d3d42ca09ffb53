// Windows source of the probes: runs tasklist, netstat and ipconfig and hands their output to the
// readers. The programs start with the default creation flags.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <thread>

#include "platform/charset.hpp"
#include "platform/files.hpp"
#include "probes/addresses.hpp"
#include "probes/console_text.hpp"
#include "probes/listening.hpp"
#include "probes/sources.hpp"

namespace tovra::probes {

namespace {

struct ConsoleRun {
    DWORD exit_code = 0;
    std::string out;
    std::string err;
};

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }
    void reset() {
        if (h_ && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = nullptr;
    }

  private:
    HANDLE h_ = nullptr;
};

std::string read_all(HANDLE pipe) {
    std::string data;
    char buf[4096];
    DWORD n = 0;
    // ReadFile fails with ERROR_BROKEN_PIPE once the child has closed its end.
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
    return data;
}

// The system's own copy of the program, never one found first in the application's or the
// current folder, where a stray tasklist.exe would otherwise be run in its place.
std::wstring system_program(const wchar_t* exe) {
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return exe;
    return std::wstring(dir, n) + L"\\" + exe;
}

// Runs a console program, waits for it and collects both outputs. The error is the system's
// text for a program that could not be started.
Result<ConsoleRun> run_console_program(const wchar_t* exe, const std::wstring& arguments) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!::CreatePipe(out_read.out(), out_write.out(), &inheritable, 0) ||
        !::CreatePipe(err_read.out(), err_write.out(), &inheritable, 0))
        return fail(platform::os_error_text(static_cast<int>(::GetLastError())));
    // The child gets only the write ends; our read ends stay private.
    ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));

    const std::wstring program = system_program(exe);
    std::wstring command_line = L"\"" + program + L"\"";
    if (!arguments.empty()) command_line += L" " + arguments;

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in.get() == INVALID_HANDLE_VALUE ? nullptr : null_in.get();
    si.hStdOutput = out_write.get();
    si.hStdError = err_write.get();
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &si, &pi))
        return fail(platform::os_error_text(static_cast<int>(::GetLastError())));
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    // Without closing our copies of the write ends the reads would never see the end.
    out_write.reset();
    err_write.reset();
    null_in.reset();

    ConsoleRun run;
    // Both pipes are drained at once so a child filling one of them cannot stall on it.
    std::thread err_reader([&] { run.err = read_all(err_read.get()); });
    run.out = read_all(out_read.get());
    err_reader.join();
    ::WaitForSingleObject(process.get(), INFINITE);
    ::GetExitCodeProcess(process.get(), &run.exit_code);
    return run;
}

}  // namespace

Result<std::vector<ListeningPort>> collect_listening_ports() {
    // Without tasklist every process is still listed, under "pid-" and its id.
    const std::string charset = platform::console_output_charset();
    ProcessNames names;
    if (auto tasklist = run_console_program(L"tasklist.exe", L"/FO CSV /NH"))
        names = read_tasklist(decode_console_output(tasklist->out, charset));

    auto netstat = run_console_program(L"netstat.exe", L"-ano");
    if (!netstat) return fail("无法执行 netstat: " + netstat.error());
    if (netstat->exit_code != 0) return fail("netstat 执行失败");
    return read_netstat(decode_console_output(netstat->out, charset), names);
}

Result<std::vector<LocalAddress>> collect_local_addresses() {
    const std::string charset = platform::console_output_charset();
    auto ipconfig = run_console_program(L"ipconfig.exe", L"");
    if (!ipconfig) return fail("枚举网卡失败: " + ipconfig.error());
    if (ipconfig->exit_code != 0)
        return fail("枚举网卡失败: " + decode_console_output(ipconfig->err, charset));
    return read_ipconfig(decode_console_output(ipconfig->out, charset));
}

}  // namespace tovra::probes
