#pragma once
// One host per data folder: whoever runs frpc for a data folder holds an OS file lock on a lock
// file inside it, so a second copy (another tovra-cli, or tovra-cli beside the app) cannot start
// a second frpc over the same files. The OS drops the lock when the holder dies, so a crash never
// leaves the folder locked.
#include <filesystem>
#include <memory>

#include "base/result.hpp"

namespace tovra::platform {

inline constexpr const char* kDataLockFileName = "tovra.lock";

// A held lock; released when the last reference of this process goes.
class DataDirLock {
  public:
    virtual ~DataDirLock() = default;
};

// Takes the lock on this data folder, or shares the one this process already holds on it. Never
// waits. Fails with a message for the user when another process holds it; nothing in the folder
// is changed then (the lock file is opened, never rewritten, by a refused claimant).
Result<std::shared_ptr<DataDirLock>> claim_data_dir(const std::filesystem::path& dir);

// The OS part: open (creating when missing) and lock the file without waiting. On refusal the
// error is empty when another process holds it, else the OS message. Implemented per OS.
struct RawLockAttempt {
    std::unique_ptr<DataDirLock> lock;
    bool held_elsewhere = false;
    std::string error;
};
RawLockAttempt try_lock_file(const std::filesystem::path& file);

}  // namespace tovra::platform
