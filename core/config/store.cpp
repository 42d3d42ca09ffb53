#include "config/store.hpp"

#include <mutex>
#include <system_error>

#include "base/identity.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tovra {

namespace fs = std::filesystem;

Result<fs::path> resolve_data_dir() {
    auto root = platform::user_data_root();
    if (!root) return fail("无法获取应用数据目录: " + root.error());
    return *root / std::string(identity::kIdentifier);
}

namespace {

std::string shown(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

std::string too_large_text(const fs::path& path) {
    return "配置文件过大（超过 " + std::to_string(kMaxConfigFileBytes >> 20) +
           " MiB），已拒绝读取，文件保持原样: " + shown(path) + "\n请移走或改小这个文件后重试";
}

std::string unusable_text(const fs::path& path, const StoredConfig& stored) {
    if (stored.too_large) return too_large_text(path);
    return "配置文件 " + shown(path) + " 无法读取: " + stored.why;
}

fs::path backup_path(const fs::path& path) {
    fs::path bak = path;
    // Appends to the whole file name and keeps its extension: client-config.json becomes
    // client-config.json.bak.
    bak += ".bak";
    return bak;
}

// The backup check, the replacement and the moves aside belong together: one writer at a time
// in the process.
// Recursive, so that a save and its announcement happen under one hold: announcements then come in
// the order the file was written.
std::recursive_mutex& store_mutex() {
    static std::recursive_mutex m;
    return m;
}

bool exists_at_all(const fs::path& path) {
    std::error_code ec;
    // A dangling link still takes the name.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found || ec.value() == EACCES;
}

// Moves whatever stands at `path` aside as the configuration's next numbered copy, never over an
// earlier one.
Status move_aside(const fs::path& path, const fs::path& config_path) {
    if (!exists_at_all(path)) return {};
    const fs::path to = free_numbered_copy(config_path);
    std::error_code ec;
    fs::rename(path, to, ec);
    if (ec)
        return fail(Cause::ConfigUnreadable, "无法把 " + shown(path) + " 另存为 " + shown(to) +
                                                 ": " + platform::os_error_text(ec.value()));
    return {};
}

// Keeps `text` (just saved) as the copy a restore brings back. A kept copy that is not a usable
// configuration may be the only place a user's tunnels are left (builds before this one kept the
// broken file there), so it is moved aside rather than overwritten.
void keep_copy(const fs::path& path, const std::string& text) {
    const fs::path bak = backup_path(path);
    const StoredConfig kept = inspect_config(bak);
    if (kept.kind == StoredConfig::Kind::Usable && kept.text == text) return;
    if (kept.kind == StoredConfig::Kind::Unusable && !move_aside(bak, path)) return;
    // Losing the copy must not fail the save the user asked for.
    (void)platform::write_file_atomic(bak, text);
}

}  // namespace

fs::path free_numbered_copy(const fs::path& path) {
    for (unsigned n = 1;; ++n) {
        fs::path candidate = path;
        candidate += ".bak." + std::to_string(n);
        if (!exists_at_all(candidate)) return candidate;
    }
}

StoredConfig inspect_config(const fs::path& path) {
    StoredConfig out;
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) return out;
    out.kind = StoredConfig::Kind::Unusable;
    auto text = platform::read_file(path, kMaxConfigFileBytes);
    if (!text) {
        out.why = text.error();
        return out;
    }
    if (text->size() > kMaxConfigFileBytes) {
        out.too_large = true;
        out.why = too_large_text(path);
        return out;
    }
    auto config = parse_client_config(*text);
    if (!config) {
        out.why = config.error();
        return out;
    }
    out.kind = StoredConfig::Kind::Usable;
    out.config = std::move(config).value();
    out.text = std::move(text).value();
    return out;
}

Result<ClientConfig> read_config(const fs::path& path) {
    StoredConfig stored = inspect_config(path);
    if (stored.too_large) return fail(Cause::ConfigUnreadable, too_large_text(path));
    if (stored.kind != StoredConfig::Kind::Usable) return default_config();
    return std::move(stored.config);
}

ClientConfig load_config(const fs::path& path) {
    auto config = read_config(path);
    if (!config) return default_config();
    return std::move(config).value();
}

Result<bool> save_config(const fs::path& path, const ClientConfig& config) {
    std::lock_guard lock(store_mutex());
    if (!path.parent_path().empty()) {
        if (auto st = platform::create_directories(path.parent_path()); !st) return st.failure();
    }
    const StoredConfig old = inspect_config(path);
    if (old.kind == StoredConfig::Kind::Unusable) {
        if (old.too_large) return fail(Cause::ConfigUnreadable, too_large_text(path));
        return fail(Cause::ConfigUnreadable,
                    unusable_text(path, old) +
                        "\n文件保持原样，这次修改没有保存。请修复这个文件，或恢复上次保存的配置，"
                        "或改用默认配置。");
    }
    std::string text = to_pretty_json(config);
    // A start saves the configuration the page saved just before: the same bytes.
    if (old.kind == StoredConfig::Kind::Usable && old.text == text) return false;
    if (auto st = platform::write_file_atomic(path, text); !st) return st.failure();
    keep_copy(path, text);
    return true;
}

bool migrate_api_base(ClientConfig& config) {
    // False leaves the record untouched, which lets load_and_save_migration skip the save.
    if (!is_retired_api_base(config.api_base)) return false;
    config.api_base = default_api_base();
    return true;
}

struct ConfigStore::Shared {
    std::mutex mutex;
    std::uint64_t revision = 0;
    Listener listener;
};

ConfigStore::ConfigStore() : shared_(std::make_shared<Shared>()) {}
ConfigStore::ConfigStore(fs::path dir)
    : fixed_dir_(std::move(dir)), shared_(std::make_shared<Shared>()) {}

Result<fs::path> ConfigStore::data_dir() const {
    if (fixed_dir_) return *fixed_dir_;
    return resolve_data_dir();
}

Result<fs::path> ConfigStore::file() const {
    TOVRA_TRY_ASSIGN(fs::path dir, data_dir());
    return dir / kConfigFileName;
}

Result<ClientConfig> ConfigStore::load() const {
    TOVRA_TRY_ASSIGN(fs::path path, file());
    return read_config(path);
}

Result<ClientConfig> ConfigStore::load_checked() const {
    TOVRA_TRY_ASSIGN(fs::path path, file());
    StoredConfig stored = inspect_config(path);
    switch (stored.kind) {
        case StoredConfig::Kind::Missing:
            return default_config();
        case StoredConfig::Kind::Unusable:
            return fail(Cause::ConfigUnreadable, unusable_text(path, stored));
        case StoredConfig::Kind::Usable:
            break;
    }
    return std::move(stored.config);
}

Result<ClientConfig> ConfigStore::load_migrated() const {
    TOVRA_TRY_ASSIGN(ClientConfig config, load());
    migrate_api_base(config);
    return config;
}

Result<ClientConfig> ConfigStore::load_checked_migrated() const {
    TOVRA_TRY_ASSIGN(ClientConfig config, load_checked());
    migrate_api_base(config);
    return config;
}

Result<std::optional<ConfigProblem>> ConfigStore::problem() const {
    TOVRA_TRY_ASSIGN(fs::path path, file());
    const StoredConfig stored = inspect_config(path);
    if (stored.kind != StoredConfig::Kind::Unusable) return std::optional<ConfigProblem>();
    ConfigProblem problem;
    problem.file = shown(path);
    const fs::path bak = backup_path(path);
    const bool restorable = inspect_config(bak).kind == StoredConfig::Kind::Usable;
    if (restorable) problem.backup = shown(bak);
    problem.text =
        unusable_text(path, stored) + "\n文件保持原样；在它修复之前，设置和隧道的改动都不会保存。" +
        (restorable ? "可以恢复上次保存的配置（" + shown(bak) + "）。" : "没有可以恢复的副本。");
    return std::optional<ConfigProblem>(std::move(problem));
}

Result<ClientConfig> ConfigStore::load_and_save_migration() const {
    TOVRA_TRY_ASSIGN(fs::path path, file());
    StoredConfig stored = inspect_config(path);
    if (stored.too_large) return fail(Cause::ConfigUnreadable, too_large_text(path));
    if (stored.kind == StoredConfig::Kind::Missing) return default_config();
    if (stored.kind == StoredConfig::Kind::Unusable) {
        // The window shows no tunnel as if it were the user's: the user's are in the file it
        // cannot read (see problem()).
        ClientConfig config = default_config();
        config.proxies.clear();
        return config;
    }
    ClientConfig config = std::move(stored.config);
    if (migrate_api_base(config)) {
        (void)save(config);
    } else {
        // A hand edit that reads well is what a later restore should bring back.
        std::lock_guard lock(store_mutex());
        keep_copy(path, stored.text);
    }
    return config;
}

Status ConfigStore::save(const ClientConfig& config) const {
    TOVRA_TRY_ASSIGN(fs::path path, file());
    std::lock_guard lock(store_mutex());
    TOVRA_TRY_ASSIGN(bool written, save_config(path, config));
    if (written) announce(config);
    return {};
}

Result<ClientConfig> ConfigStore::restore() const {
    TOVRA_TRY_ASSIGN(fs::path path, file());
    ClientConfig config;
    {
        std::lock_guard lock(store_mutex());
        StoredConfig kept = inspect_config(backup_path(path));
        if (kept.kind != StoredConfig::Kind::Usable)
            return fail(Cause::ConfigUnreadable,
                        "没有可以恢复的副本: " + shown(backup_path(path)) +
                            (kept.kind == StoredConfig::Kind::Missing ? " 不存在"
                                                                      : " 无法读取: " + kept.why));
        TOVRA_TRY(move_aside(path, path));
        TOVRA_TRY(platform::write_file_atomic(path, kept.text));
        config = std::move(kept.config);
        announce(config);
    }
    return config;
}

Result<ClientConfig> ConfigStore::reset() const {
    TOVRA_TRY_ASSIGN(fs::path path, file());
    ClientConfig config = default_config();
    {
        std::lock_guard lock(store_mutex());
        if (!path.parent_path().empty())
            TOVRA_TRY(platform::create_directories(path.parent_path()));
        TOVRA_TRY(move_aside(path, path));
        const std::string text = to_pretty_json(config);
        TOVRA_TRY(platform::write_file_atomic(path, text));
        keep_copy(path, text);
        announce(config);
    }
    return config;
}

void ConfigStore::announce(const ClientConfig& config) const {
    std::lock_guard lock(shared_->mutex);
    const std::uint64_t revision = ++shared_->revision;
    if (shared_->listener) shared_->listener(config, revision);
}

void ConfigStore::on_saved(Listener listener) const {
    std::lock_guard lock(shared_->mutex);
    shared_->listener = std::move(listener);
}

std::uint64_t ConfigStore::revision() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->revision;
}

}  // namespace tovra
