#pragma once
// The configuration store: client-config.json in the per-user application data directory.
#include <filesystem>

#include "base/result.hpp"
#include "config/client_config.hpp"

namespace tovra {

inline constexpr const char* kConfigFileName = "client-config.json";
inline constexpr const char* kTomlFileName = "frpc.toml";

// The application data directory, or "无法获取应用数据目录: " and the cause.
Result<std::filesystem::path> resolve_data_dir();

// Never fails: a missing, unreadable or unusable file gives the factory configuration.
ClientConfig load_config(const std::filesystem::path& path);

// Writes the file in its documented layout, atomically. When the file currently on disk is not a
// usable configuration (a hand edit gone wrong), its bytes are kept as client-config.json.bak
// first, so the save does not silently destroy every tunnel.
Status save_config(const std::filesystem::path& path, const ClientConfig& config);

// Replaces an API base that points at the retired local endpoints; true when it did.
bool migrate_api_base(ClientConfig& config);

// The stored configuration as the platform commands use it: loaded and migrated, not saved.
Result<ClientConfig> load_stored_config();

}  // namespace tovra
