/*
 * Tries once, without waiting, to take an exclusive lock on a file, creating the file if needed.
 * The result holds either the lock, a flag that someone else has it, or an error text. Once
 * locked, the handle belongs to the returned object, whose destruction unlocks and closes it; a
 * failed attempt leaves no handle open.
 */
#include <windows.h>

#include "platform/data_lock.hpp"
#include "platform/files.hpp"

namespace tovra::platform {

namespace {

class FileLockHold final : public DataDirLock {
  public:
    explicit FileLockHold(HANDLE file) : file_(file) {}
    ~FileLockHold() override {
        // Offset 0 and length 1 must match the range locked in try_lock_file, or the unlock fails.
        OVERLAPPED at{};
        UnlockFileEx(file_, 0, 1, 0, &at);
        CloseHandle(file_);
    }
    FileLockHold(const FileLockHold&) = delete;
    FileLockHold& operator=(const FileLockHold&) = delete;

  private:
    HANDLE file_;
};

}  // namespace

RawLockAttempt try_lock_file(const std::filesystem::path& file) {
    RawLockAttempt out;
    // Not inherited by frpc (no inheritable handle); Windows drops the lock when the process ends.
    HANDLE h =
        CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        out.error = last_os_error_text();
        return out;
    }
    OVERLAPPED at{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD code = GetLastError();
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION)
            out.held_elsewhere = true;
        else
            out.error = os_error_text(static_cast<int>(code));
        CloseHandle(h);
        return out;
    }
    out.lock = std::make_unique<FileLockHold>(h);
    return out;
}

}  // namespace tovra::platform
