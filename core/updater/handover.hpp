#pragma once
// The OS-specific end of an update: how the installer and the script are named, which script
// text is written, and how it is started fully detached from the app.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "updater/handover_scripts.hpp"

namespace tovra::updater {

// The installer's file name in the update folder, from the release's safe version and the name
// the platform gives the file.
std::string installer_file_name(std::string_view safe_version, std::string_view release_file_name);

// "tovra-ota-<pid>" and this OS's script extension.
std::string script_file_name(std::uint32_t pid);

// This OS's hand-over script.
std::string render_handover_script(const HandoverValues& values);

// Starts the script without waiting for it, detached from the app so the app's exit does not
// take it along. Errors: "更新脚本路径包含无效字符", "启动更新脚本失败: " + cause.
Status launch_handover_script(const std::filesystem::path& script);

// The app's own process id.
std::uint32_t current_pid();

}  // namespace tovra::updater
