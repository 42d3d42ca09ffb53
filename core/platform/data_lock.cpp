#include "platform/data_lock.hpp"

#include <map>
#include <mutex>
#include <string>

#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tovra::platform {

namespace fs = std::filesystem;

namespace {

// A process takes an OS lock once per folder and shares it, so the run mode's own hold and the
// engine's hold in the same process never refuse each other.
struct Registry {
    std::mutex mutex;
    std::map<fs::path, std::weak_ptr<DataDirLock>> held;
};

Registry& registry() {
    static Registry r;
    return r;
}

std::string shown(const fs::path& dir) {
    if (auto text = path_to_utf8(dir)) return *text;
    return dir.string();
}

}  // namespace

Result<std::shared_ptr<DataDirLock>> claim_data_dir(const fs::path& dir) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(dir, ec);
    if (ec) key = dir.lexically_normal();

    auto& r = registry();
    std::lock_guard guard(r.mutex);
    if (auto it = r.held.find(key); it != r.held.end()) {
        if (auto existing = it->second.lock()) return existing;
    }
    auto attempt = try_lock_file(key / kDataLockFileName);
    if (!attempt.lock) {
        if (attempt.held_elsewhere)
            return fail("数据目录 " + shown(key) +
                        " 正被另一个 TOVRA 程序使用（桌面应用或 tovra-cli），本程序不会启动 frpc。"
                        "请先退出另一个程序。");
        return fail("无法锁定数据目录 " + shown(key) + ": " + attempt.error);
    }
    std::shared_ptr<DataDirLock> shared(std::move(attempt.lock));
    r.held[key] = shared;
    return shared;
}

}  // namespace tovra::platform
