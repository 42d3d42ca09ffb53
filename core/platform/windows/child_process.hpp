#pragma once
// The one way this app's Windows code starts another program. A GUI program's console child
// would otherwise open a console window of its own (Windows Terminal on Windows 11) for as long
// as it runs, so every child is created with CREATE_NO_WINDOW, whatever the caller passes.
#include <windows.h>

#include <string>

namespace tovra::platform::win {

// CreateProcessW with CREATE_NO_WINDOW added to `flags`; the other arguments as there. When the
// environment variable TOVRA_CHILD_TRACE names a file, one line "<flags in hex> <program>" is
// appended to it for every child started, so a test run can check each one the host started.
BOOL create_child_process(const std::wstring& program, std::wstring& command_line,
                          BOOL inherit_handles, DWORD flags, void* environment,
                          const wchar_t* working_dir, STARTUPINFOW* startup,
                          PROCESS_INFORMATION* info);

}  // namespace tovra::platform::win
