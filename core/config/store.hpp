#pragma once
// The configuration store: client-config.json in the per-user application data directory.
#include <filesystem>
#include <optional>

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

// The stored configuration: a missing, unreadable or unusable file gives the factory
// configuration. Fails only for a file over kMaxConfigFileBytes, which is left as it is.
Result<ClientConfig> read_config(const std::filesystem::path& path);

// As read_config, with the factory configuration in place of a refusal.
ClientConfig load_config(const std::filesystem::path& path);

// Writes the file in its documented layout, atomically. When the file currently on disk is not a
// usable configuration (a hand edit gone wrong), its bytes are kept as client-config.json.bak
// first, so the save does not silently destroy every tunnel. A file over kMaxConfigFileBytes is
// neither overwritten nor copied: the save fails with the same text as read_config.
Status save_config(const std::filesystem::path& path, const ClientConfig& config);

// Replaces an API base that points at the retired local endpoints; true when it did.
bool migrate_api_base(ClientConfig& config);

// The one owner of client-config.json: every read and write of the stored configuration goes
// through here, and nothing else composes the file's path. The data directory is resolved at each
// use, so a command reports "无法获取应用数据目录: ..." when it cannot be found.
class ConfigStore {
  public:
    // The user's application data directory.
    ConfigStore() = default;
    // A fixed directory, for tests.
    explicit ConfigStore(std::filesystem::path dir) : fixed_dir_(std::move(dir)) {}

    Result<std::filesystem::path> data_dir() const;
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
    // that save is ignored (the front-end saves the record later). A file that cannot be used
    // is copied to client-config.json.bak at once and the factory configuration is answered.
    Result<ClientConfig> load_and_save_migration() const;
    // Why the stored file cannot be used and where its copy is, or nothing when it can.
    Result<std::optional<std::string>> load_problem() const;
    Status save(const ClientConfig& config) const;

  private:
    Result<std::filesystem::path> file() const;
    std::optional<std::filesystem::path> fixed_dir_;
};

}  // namespace tovra
