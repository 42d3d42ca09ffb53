#pragma once
// The scripts that take over after the app exits: wait for it, run the installer, relaunch the
// installed app and log every step. Both are plain text, generated and tested on every OS; each
// OS launches only its own.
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

// A PowerShell single-quoted literal: the text between two "'" with every "'" doubled.
std::string powershell_quote(std::string_view text);

// The Windows hand-over script text (the Windows backend writes it with a UTF-8 byte-order mark).
std::string render_powershell_script(const HandoverValues& values);

// One argument as a Windows program's command line carries it, so that the C runtime's (and
// CommandLineToArgvW's) splitting gives it back unchanged: as it is when it holds no blank or
// quote, else between double quotes with backslashes doubled where they precede a quote.
std::string windows_argument_quote(std::string_view arg);

// The -Command text that starts the script in a second, hidden PowerShell (the program at
// `powershell_path`, a full path) and returns at once. The script's arguments reach it as one
// command-line string, each quoted: Windows PowerShell 5.1 joins an -ArgumentList array with
// blanks and no quoting, which would split a path with a blank in it (a user name "A B").
std::string powershell_launch_command(std::string_view script_path,
                                      std::string_view powershell_path);

// A POSIX shell single-quoted word: '...' with every "'" written as '\''.
std::string shell_quote(std::string_view text);

// The POSIX hand-over script: the same steps and log lines, for sh.
std::string render_posix_script(const HandoverValues& values);

}  // namespace tovra::updater
