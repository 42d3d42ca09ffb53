#pragma once
// The OS-specific end of an update: how the installer and the script are named, which script
// text is written, and how it is started fully detached from the app.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "updater/handover_scripts.hpp"

namespace tovra::updater {

// The kinds of installer this OS's hand-over script knows how to run, as lower-case extensions
// with their dot.
std::vector<std::string_view> installer_extensions();

// The installer's name when the release gives none; empty where the kind cannot be told then.
std::string default_installer_name(std::string_view safe_version);

// The hand-over log as the success message names it for the user.
std::string log_path_for_message(const std::filesystem::path& log);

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
