#pragma once
// The POSIX hand-over script that takes over after the app exits: wait for it, run the installer,
// relaunch the installed app and log every step. Plain text, generated and tested on every OS.
// (On Windows a native program does the same: winhost/handover_main.cpp.)
#include <cstdint>
#include <string>
#include <string_view>

namespace tovra::updater {

struct HandoverValues {
    std::uint32_t pid = 0;      // the app's own process id
    std::string setup;          // the downloaded installer
    std::string preferred_app;  // the running app's executable
    std::string log;            // ota.log
};

// A POSIX shell single-quoted word: '...' with every "'" written as '\''.
std::string shell_quote(std::string_view text);

// The POSIX hand-over script.
std::string render_posix_script(const HandoverValues& values);

}  // namespace tovra::updater
