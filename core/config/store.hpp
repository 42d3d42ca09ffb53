#pragma once
// The configuration store: client-config.json in the per-user application data directory.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "config/client_config.hpp"

namespace tovra {

inline constexpr const char* kConfigFileName = "client-config.json";
inline constexpr const char* kTomlFileName = "frpc.toml";

// The application data directory, or "无法获取应用数据目录: " and the cause.
Result<std::filesystem::path> resolve_data_dir();

// A real configuration is a few kilobytes even with thousands of tunnels. A file larger than
// this is refused rather than read: parsing it would cost several times its size in memory.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// What stands at a configuration's place. Reading never blocks: a FIFO, a folder or another
// file that is not a regular one is reported as unusable without being read.
struct StoredConfig {
    enum class Kind { Missing, Usable, Unusable };
    Kind kind = Kind::Missing;
    ClientConfig config;  // Usable: the record read
    std::string text;     // Usable: the bytes as stored
    std::string why;      // Unusable: why (the system's message, the first fault of the text)
    bool too_large = false;
};
StoredConfig inspect_config(const std::filesystem::path& path);

// The stored configuration: a missing, unreadable or unusable file gives the factory
// configuration. Fails only for a file over kMaxConfigFileBytes, which is left as it is.
Result<ClientConfig> read_config(const std::filesystem::path& path);

// As read_config, with the factory configuration in place of a refusal.
ClientConfig load_config(const std::filesystem::path& path);

// Writes the file in its documented layout, atomically, and keeps the same bytes as
// client-config.json.bak: the last configuration saved, for a restore after a hand edit went
// wrong. A file on disk that is not a usable configuration (a typo, no permission, not a regular
// file) is never replaced: the save fails with the reason and the file stays as it is.
// Answers whether anything was written (false when the file already held these bytes).
Result<bool> save_config(const std::filesystem::path& path, const ClientConfig& config);

// Replaces an API base that points at the retired local endpoints; true when it did.
bool migrate_api_base(ClientConfig& config);

// Why the stored configuration cannot be used, and what the user can do about it.
struct ConfigProblem {
    std::string text;    // names the file and the reason, and says that nothing is saved
    std::string file;    // the file's path
    std::string backup;  // the kept copy that 恢复 would bring back; empty when none is usable
};

// The one owner of client-config.json: every read and write of the stored configuration goes
// through here, and nothing else composes the file's path. The data directory is resolved at each
// use, so a command reports "无法获取应用数据目录: ..." when it cannot be found. Copies share one
// listener and one revision count, so a save through any copy is announced once.
class ConfigStore {
  public:
    // Told of every configuration saved (or reloaded from the file), with its revision: a number
    // that grows by one each time, so a page can drop an announcement older than what it holds.
    // Called on the thread that saved, after the file is written, one call at a time.
    using Listener = std::function<void(const ClientConfig&, std::uint64_t revision)>;

    // The user's application data directory.
    ConfigStore();
    // A fixed directory, for tests.
    explicit ConfigStore(std::filesystem::path dir);

    Result<std::filesystem::path> data_dir() const;
    Result<std::filesystem::path> file() const;
    // The stored configuration (the factory one when there is no usable file), read as is.
    Result<ClientConfig> load() const;
    // The stored configuration, or why the file there cannot be used, naming it ("配置文件 <path>
    // 无法读取: <why>"). No file at all gives the factory configuration.
    Result<ClientConfig> load_checked() const;
    // The stored configuration as the calls to the operator's API use it: loaded and migrated, not
    // saved.
    Result<ClientConfig> load_migrated() const;
    // The stored configuration as the switches use it: loaded strictly (see load_checked) and
    // migrated, not saved.
    Result<ClientConfig> load_checked_migrated() const;
    // What get_config answers: loaded and migrated; a migrated record is saved, and a failure of
    // that save is ignored. A file that cannot be used answers the factory settings with no
    // tunnel and is left alone (every save is refused while it stays so; see problem()).
    Result<ClientConfig> load_and_save_migration() const;
    // Why the stored file cannot be used, or nothing when it can.
    Result<std::optional<ConfigProblem>> problem() const;
    // Saves and announces the record (see save_config).
    Status save(const ClientConfig& config) const;
    // The user's explicit choices for a file that cannot be used. Each keeps the file found there
    // as client-config.json.bak.N (the first N free) and announces the new record.
    // restore: the kept copy (client-config.json.bak) takes its place, when that copy is usable.
    Result<ClientConfig> restore() const;
    // reset: the factory configuration takes its place.
    Result<ClientConfig> reset() const;
    // Announces the configuration read back from the file (after a reload the user asked for).
    void announce(const ClientConfig& config) const;
    void on_saved(Listener listener) const;
    std::uint64_t revision() const;

  private:
    struct Shared;
    std::optional<std::filesystem::path> fixed_dir_;
    std::shared_ptr<Shared> shared_;
};

// Where a file kept aside by restore and reset goes: path.bak.N, N the smallest free from 1.
std::filesystem::path free_numbered_copy(const std::filesystem::path& path);

}  // namespace tovra
