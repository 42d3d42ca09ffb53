/*
 * Loads and saves the client configuration as JSON under a size cap, keeping a copy of a file that
 * does not parse. The store's methods first resolve the file's path, then mostly hand over to the
 * free functions, which work on a given path. Loading comes in two forms: read_config turns an
 * unusable file into the factory configuration, while load_checked reports the reason.
 * load_and_save_migration and load_problem call both to tell a broken file from an oversized one.
 */
#include "config/store.hpp"

#include <mutex>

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

std::string too_large_text(const fs::path& path) {
    // Shifting right by 20 turns bytes into MiB: the limit is 16 << 20 = 16777216 bytes, shown as
    // 16.
    return "配置文件过大（超过 " + std::to_string(kMaxConfigFileBytes >> 20) +
           " MiB），已拒绝读取，文件保持原样: " + platform::path_to_utf8_lossy(path) +
           "\n请移走或改小这个文件后重试";
}

}  // namespace

Result<ClientConfig> read_config(const fs::path& path) {
    auto text = platform::read_file(path, kMaxConfigFileBytes);
    if (!text) return default_config();
    // Tested before parsing, so an oversized text never reaches the parser. This is the one
    // failure passed on; a failed read or parse gives the factory configuration.
    if (text->size() > kMaxConfigFileBytes)
        return fail(Cause::ConfigUnreadable, too_large_text(path));
    auto config = parse_client_config(*text);
    if (!config) return default_config();
    return std::move(config).value();
}

ClientConfig load_config(const fs::path& path) {
    auto config = read_config(path);
    if (!config) return default_config();
    return std::move(config).value();
}

Status save_config(const fs::path& path, const ClientConfig& config) {
    // One writer at a time: the backup check and the replacement belong together.
    static std::mutex save_mutex;
    std::lock_guard lock(save_mutex);
    // A bare file name has an empty parent path, and then there is no directory to create.
    if (!path.parent_path().empty()) {
        if (auto st = platform::create_directories(path.parent_path()); !st) return st;
    }
    std::string text = to_pretty_json(config);
    if (auto old = platform::read_file(path, kMaxConfigFileBytes); old) {
        if (old->size() > kMaxConfigFileBytes) return fail(too_large_text(path));
        // A start saves the configuration the page saved just before: the same bytes.
        if (*old == text) return {};
        // The copy has to come before the final write, which replaces these bytes. An old file
        // that still parses is replaced without a copy.
        if (!parse_client_config(*old)) {
            fs::path bak = path;
            bak += ".bak";
            // Losing the backup must not block the save the user asked for.
            (void)platform::write_file_atomic(bak, *old);
        }
    }
    return platform::write_file_atomic(path, text);
}

bool migrate_api_base(ClientConfig& config) {
    // False leaves the record untouched, which lets load_and_save_migration skip the save.
    if (!is_retired_api_base(config.api_base)) return false;
    config.api_base = default_api_base();
    return true;
}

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
    std::error_code ec;
    // Only a file known to be absent counts as a first start. When the check itself fails, ec is
    // set and the read below goes on to report why.
    if (!fs::exists(path, ec) && !ec) return default_config();
    auto text = platform::read_file(path, kMaxConfigFileBytes);
    const std::string where = "配置文件 " + platform::path_to_utf8(path).value_or(path.string());
    if (!text) return fail(Cause::ConfigUnreadable, where + " 无法读取: " + text.error());
    if (text->size() > kMaxConfigFileBytes) return fail(too_large_text(path));
    auto config = parse_client_config(*text);
    if (!config) return fail(Cause::ConfigUnreadable, where + " 无法读取: " + config.error());
    return config;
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

namespace {

fs::path backup_path(const fs::path& path) {
    fs::path bak = path;
    // Appends to the whole file name and keeps its extension: client-config.json becomes
    // client-config.json.bak.
    bak += ".bak";
    return bak;
}

}  // namespace

Result<std::optional<std::string>> ConfigStore::load_problem() const {
    TOVRA_TRY_ASSIGN(fs::path path, file());
    auto checked = load_checked();
    if (checked) return std::optional<std::string>();
    // A file refused for its size is left as it is, not kept aside: its message says so itself.
    if (!read_config(path)) return std::optional<std::string>(checked.error());
    // This only words the message and writes nothing; the copy it mentions is made by
    // load_and_save_migration, or by save_config when it replaces the file.
    return std::optional<std::string>(
        checked.error() + "。原文件已另存为 " +
        platform::path_to_utf8(backup_path(path)).value_or(backup_path(path).string()) +
        "，现在使用的是默认配置，保存后将替换它。");
}

Result<ClientConfig> ConfigStore::load_and_save_migration() const {
    TOVRA_TRY_ASSIGN(fs::path path, file());
    // An oversized file is refused before anything else touches it.
    TOVRA_TRY_ASSIGN(ClientConfig config, read_config(path));
    if (!load_checked()) {
        // Kept before anything can replace it, so a hand edit gone wrong is never lost.
        if (auto old = platform::read_file(path, kMaxConfigFileBytes); old) {
            auto kept = platform::read_file(backup_path(path), kMaxConfigFileBytes);
            // Written only when the backup is missing or differs, so repeated loads of the same
            // broken file do not rewrite it.
            if (!kept || *kept != *old) (void)platform::write_file_atomic(backup_path(path), *old);
        }
    }
    // The file is written only when the base changed, and the caller gets the migrated record even
    // if the save fails.
    if (migrate_api_base(config)) (void)save_config(path, config);
    return config;
}

Status ConfigStore::save(const ClientConfig& config) const {
    TOVRA_TRY_ASSIGN(fs::path path, file());
    return save_config(path, config);
}

}  // namespace tovra
