#pragma once
// Installing the release that the update check offers: download with progress, verify, stop
// frpc, hand over to a detached script and let the app exit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cloud/operator_api.hpp"
#include "cloud/wire.hpp"
#include "config/client_config.hpp"
#include "updater/progress.hpp"

namespace tovra::updater {

inline constexpr const char* kUpdateFolderName = "tovra-ota";

// A release that does not announce its size is still not downloaded without end.
inline constexpr std::uint64_t kMaxUnannouncedDownload = 512ull << 20;

// Every character but ASCII letters, digits, "-" and "." becomes one "_" (a multi-byte
// character counts as one).
std::string safe_version(std::string_view version);

// The installer's name in the update folder: the release's own file name, so the hand-over can
// tell a package from a program. Only its last path part counts, characters outside ASCII letters,
// digits, "-", "_" and "." become "_", and its extension must be one this OS's hand-over runs.
// An empty name gives this OS's default name, if it has one. Error: "不支持的安装包类型: " + name.
Result<std::string> installer_file_name(std::string_view version,
                                        std::string_view release_file_name);

// Reads the file back in 64 KiB pieces and compares its SHA-256 with the expected hex text
// (same length, ASCII case ignored). A mismatch deletes the file.
Status verify_installer(const std::filesystem::path& file, std::string_view expected_hex);

// What the installation reaches outside itself; the command wires the real ones, tests their own.
struct UpdateEnvironment {
    std::function<Result<ClientConfig>()> load_config;
    std::function<Result<UpdateCheckWire>(const ClientConfig&)> check;
    std::function<Status(const ClientConfig&, std::string_view path, const DownloadHandlers&)>
        download;
    std::function<void(const OtaProgress&)> progress;
    std::function<void()> stop_engine;
    std::function<Result<std::filesystem::path>()> executable_path;
    std::function<Status(const std::filesystem::path& script)> launch;
    // True once the user has called the download off; asked about once a second while it runs.
    // Empty: it cannot be called off.
    std::function<bool()> cancelled;
    // Asks the app to exit with code 0 about 1.2 seconds from now.
    std::function<void()> schedule_exit;
    // The private folder that holds the update folder (platform::private_runtime_dir).
    std::filesystem::path temp_dir;
    std::uint32_t pid = 0;
    // The most a release without an announced size may send.
    std::uint64_t unannounced_limit = kMaxUnannouncedDownload;
};

// The success text, or the failure text of the first step that failed. The installer is written
// under a partial name and takes its own only when complete; a failed or called-off download
// leaves nothing behind. Called off: "已取消下载更新".
Result<std::string> apply_app_update(const UpdateEnvironment& env);

// Removes what a download cut off by a kill left in the update folder under `temp_dir`. For the
// start of a host; an absent folder is fine and nothing is reported.
void remove_partial_downloads(const std::filesystem::path& temp_dir);

}  // namespace tovra::updater
