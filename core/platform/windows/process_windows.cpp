#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/windows/child_process.hpp"

namespace tovra::platform {

struct InputPipe::Native {
    HANDLE handle = nullptr;
};

struct Process::Native {
    HANDLE process = nullptr;
    HANDLE thread = nullptr;
    DWORD pid = 0;
};

namespace {

std::string last_error_text() { return os_error_text(static_cast<int>(::GetLastError())); }

void close_handle(HANDLE& h) {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    h = nullptr;
}

std::wstring widen(const std::string& utf8) {
    if (utf8.empty()) return {};
    int n =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// One argument quoted the way the C runtime splits a command line: backslashes are literal
// except before a quote, where they and the quote are escaped.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Every frpc goes into this job; closing its last handle (which the OS does when the app ends,
// however it ends) kills whatever is still in it, so a crashed app leaves no frpc behind.
HANDLE app_job() {
    static HANDLE job = [] {
        HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
        if (h != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION info = {};
            info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info);
        }
        return h;
    }();
    return job;
}

int exit_code_of(DWORD code) { return static_cast<int>(code); }

}  // namespace

InputPipe::InputPipe(std::unique_ptr<Native> native) : native_(std::move(native)) {}
InputPipe::InputPipe(InputPipe&&) noexcept = default;
InputPipe& InputPipe::operator=(InputPipe&&) noexcept = default;
InputPipe::~InputPipe() { close(); }

void InputPipe::close() {
    if (native_) close_handle(native_->handle);
}

InputPipe::ReadResult InputPipe::read(char* buffer, std::size_t capacity) {
    if (!native_ || native_->handle == nullptr) return {ReadStatus::EndOfStream, 0, {}};
    DWORD got = 0;
    if (::ReadFile(native_->handle, buffer, static_cast<DWORD>(capacity), &got, nullptr)) {
        if (got == 0) return {ReadStatus::EndOfStream, 0, {}};
        return {ReadStatus::Data, got, {}};
    }
    DWORD err = ::GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF)
        return {ReadStatus::EndOfStream, 0, {}};
    if (err == ERROR_OPERATION_ABORTED) return {ReadStatus::Interrupted, 0, {}};
    return {ReadStatus::Failed, 0, os_error_text(static_cast<int>(err))};
}

Process::Process(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() {
    if (native_) {
        close_handle(native_->thread);
        close_handle(native_->process);
    }
}

std::uint32_t Process::pid() const { return native_->pid; }

Status Process::kill() {
    if (::TerminateProcess(native_->process, 1)) return {};
    // Refused because it has already ended: not a failure.
    if (::WaitForSingleObject(native_->process, 0) == WAIT_OBJECT_0) return {};
    return fail(last_error_text());
}

Result<std::optional<int>> Process::try_wait() {
    DWORD r = ::WaitForSingleObject(native_->process, 0);
    if (r == WAIT_TIMEOUT) return std::optional<int>();
    if (r != WAIT_OBJECT_0) return fail(last_error_text());
    DWORD code = 0;
    if (!::GetExitCodeProcess(native_->process, &code)) return fail(last_error_text());
    return std::optional<int>(exit_code_of(code));
}

Result<int> Process::wait() {
    if (::WaitForSingleObject(native_->process, INFINITE) != WAIT_OBJECT_0)
        return fail(last_error_text());
    DWORD code = 0;
    if (!::GetExitCodeProcess(native_->process, &code)) return fail(last_error_text());
    return exit_code_of(code);
}

Result<StartedProcess> start_process(const ProcessSpec& launch) {
    // A relative program is named from the caller's folder; made absolute here so neither the
    // child's working folder nor the program search order can pick another file.
    std::filesystem::path resolved = launch.program;
    if (!resolved.empty() && resolved.is_relative()) {
        std::error_code no_cwd;
        resolved = std::filesystem::absolute(launch.program, no_cwd);
        if (no_cwd) return fail(no_cwd.message());
    }

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
    auto close_all = [&] {
        for (HANDLE* h : {&out_r, &out_w, &err_r, &err_w}) close_handle(*h);
    };
    if (!::CreatePipe(&out_r, &out_w, &inherit, 0) || !::CreatePipe(&err_r, &err_w, &inherit, 0)) {
        std::string message = last_error_text();
        close_all();
        return fail(message);
    }
    // Only the write ends go to the child.
    ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

    // frpc reads nothing: its standard input is the null device, never the host's own input
    // (tovra-cli's command pipe).
    HANDLE in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        std::string message = last_error_text();
        close_all();
        return fail(message);
    }
    // Inherit exactly these three handles, never the app's other inheritable handles.
    std::vector<HANDLE> handles = {in, out_w, err_w};
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<char> attr_storage(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) ||
        !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
        std::string message = last_error_text();
        close_handle(in);
        close_all();
        return fail(message);
    }

    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out_w;
    si.StartupInfo.hStdError = err_w;
    si.lpAttributeList = attrs;

    std::wstring program = resolved.wstring();
    std::wstring command_line;
    append_quoted(command_line, program);
    for (const auto& arg : launch.args) {
        command_line += L' ';
        append_quoted(command_line, widen(arg));
    }
    std::wstring cwd = launch.working_dir.wstring();

    // This process's environment with the extra variables set (names compare without case, as
    // Windows does), as one block of NUL-ended entries closed by an empty one.
    std::wstring env_block;
    if (!launch.env.empty()) {
        std::vector<std::wstring> extra;
        for (const auto& [name, value] : launch.env) extra.push_back(widen(name));
        if (LPWCH current = ::GetEnvironmentStringsW(); current != nullptr) {
            for (LPWCH e = current; *e != L'\0'; e += ::wcslen(e) + 1) {
                const std::wstring entry(e);
                // Entries for drive folders begin with '='; the name ends at the next one.
                const std::wstring name = entry.substr(0, entry.find(L'=', 1));
                bool replaced = false;
                for (const auto& x : extra)
                    replaced = replaced || ::_wcsicmp(x.c_str(), name.c_str()) == 0;
                if (!replaced) env_block.append(entry).push_back(L'\0');
            }
            ::FreeEnvironmentStringsW(current);
        }
        for (const auto& [name, value] : launch.env)
            env_block.append(widen(name) + L"=" + widen(value)).push_back(L'\0');
        env_block.push_back(L'\0');
    }

    PROCESS_INFORMATION pi = {};
    // Suspended until it is in the job, so not even its first instant runs outside it.
    BOOL created = win::create_child_process(
        program, command_line, TRUE,
        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
        env_block.empty() ? nullptr : env_block.data(), cwd.empty() ? nullptr : cwd.c_str(),
        &si.StartupInfo, &pi);
    std::string create_error = created ? std::string() : last_error_text();
    ::DeleteProcThreadAttributeList(attrs);
    close_handle(in);
    close_handle(out_w);
    close_handle(err_w);
    if (!created) {
        close_all();
        return fail(create_error);
    }
    if (HANDLE job = app_job(); job == nullptr || !::AssignProcessToJobObject(job, pi.hProcess)) {
        // Unsupervisable after an app crash: refuse rather than leave a possible orphan.
        std::string message = last_error_text();
        ::TerminateProcess(pi.hProcess, 1);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        close_all();
        return fail(message);
    }
    ::ResumeThread(pi.hThread);

    auto native = std::make_unique<Process::Native>();
    native->process = pi.hProcess;
    native->thread = pi.hThread;
    native->pid = pi.dwProcessId;
    StartedProcess started{Process(std::move(native)), std::nullopt, std::nullopt};
    started.stdout_pipe.emplace(std::make_unique<InputPipe::Native>(InputPipe::Native{out_r}));
    started.stderr_pipe.emplace(std::make_unique<InputPipe::Native>(InputPipe::Native{err_r}));
    return started;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    ::CloseHandle(h);
    return alive;
}

}  // namespace tovra::platform
