#include "platform/windows/child_process.hpp"

#include <cstdio>
#include <mutex>

#include "platform/windows/wide.hpp"

namespace tovra::platform::win {

namespace {

std::wstring trace_path() {
    const DWORD size = ::GetEnvironmentVariableW(L"TOVRA_CHILD_TRACE", nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    value.resize(::GetEnvironmentVariableW(L"TOVRA_CHILD_TRACE", value.data(), size));
    return value;
}

void trace(DWORD flags, const std::wstring& program) {
    const std::wstring path = trace_path();
    if (path.empty()) return;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(flags));
    const std::string line = std::string(hex) + " " + narrow(program) + "\n";
    static std::mutex lock;
    const std::lock_guard guard(lock);
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
}

}  // namespace

BOOL create_child_process(const std::wstring& program, std::wstring& command_line,
                          BOOL inherit_handles, DWORD flags, void* environment,
                          const wchar_t* working_dir, STARTUPINFOW* startup,
                          PROCESS_INFORMATION* info) {
    flags |= CREATE_NO_WINDOW;
    const BOOL created =
        ::CreateProcessW(program.empty() ? nullptr : program.c_str(), command_line.data(), nullptr,
                         nullptr, inherit_handles, flags, environment, working_dir, startup, info);
    if (created) trace(flags, program);
    return created;
}

}  // namespace tovra::platform::win
