// Autostart through the XDG autostart folder: $XDG_CONFIG_HOME/autostart/TOVRA.desktop (default
// ~/.config/autostart), which every freedesktop session starts at log-on.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/identity.hpp"
#include "base/text.hpp"
#include "platform/autostart.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace tovra::platform {

namespace fs = std::filesystem;

namespace {

// The enabling, disabling and querying functions all get the path here, so they act on the same
// file as long as the environment does not change.
Result<fs::path> entry_path() {
    // A relative XDG_CONFIG_HOME is invalid and must be ignored.
    fs::path base;
    // An empty value fails this test as well and falls back to HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] != '/') return fail("HOME is not set to an absolute path");
        base = fs::path(home) / ".config";
    }
    return base / "autostart" / (std::string(identity::kProductName) + ".desktop");
}

// An empty argument needs quotes to remain an argument at all. The percent sign is not in the set
// because it is doubled with or without quotes.
bool needs_quoting(std::string_view arg) {
    if (arg.empty()) return true;
    return arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
}

// The Exec value for one program path with no arguments. Two layers apply: the Exec rules
// (reserved characters force double quotes, inside which " ` $ \ take a backslash, and a literal
// % is written %%), then the escapes of any string value (a backslash is doubled).
Result<std::string> exec_value(const std::string& program) {
    // A line feed in the path would end the Exec line and let the rest be read as another key.
    for (unsigned char c : program) {
        if (c < 0x20 || c == 0x7f)
            return fail("程序路径含有控制字符，无法写入自启动项: " + text::sanitize_utf8(program));
    }
    std::string arg;
    // Each character that takes a backslash below is also in the quoting set, so none of them can
    // occur in an unquoted argument.
    const bool quote = needs_quoting(program);
    if (quote) arg += '"';
    for (char c : program) {
        if (c == '%') {
            arg += "%%";
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            arg += '\\';
            arg += c;
        } else {
            arg += c;
        }
    }
    if (quote) arg += '"';
    // The second layer runs over the finished argument because it must double the backslashes
    // added above too. The path /a$b becomes "/a\$b" in the first layer and "/a\\$b" here; a
    // backslash in the path ends up as four.
    std::string value;
    for (char c : arg) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

// The carriage return is dropped at the end so that files with CRLF line ends compare equal.
std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// The session skips an entry whose main group says Hidden=true or, on GNOME and the desktops that
// follow it, X-GNOME-Autostart-enabled=false.
bool entry_is_active(std::string_view content) {
    // Keys before the first group header or in another group do not count.
    bool in_main_group = false;
    bool active = true;
    while (!content.empty()) {
        const auto nl = content.find('\n');
        std::string_view line = trim_ascii(content.substr(0, nl));
        // A last line without a line feed empties content, which ends the loop.
        content = nl == std::string_view::npos ? std::string_view{} : content.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_ascii(line.substr(0, eq));
        const std::string_view value = trim_ascii(line.substr(eq + 1));
        // The flag is only ever cleared, so a later Hidden=false does not bring the entry back.
        if (key == "Hidden" && value == "true") active = false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") active = false;
    }
    return active;
}

}  // namespace

Result<bool> autostart_enabled() {
    TOVRA_TRY_ASSIGN(auto path, entry_path());
    std::error_code ec;
    // A missing file leaves ec clear and means "off"; ec is set when the path could not be
    // examined, for example for lack of rights.
    if (!fs::exists(path, ec)) {
        if (ec) return fail("无法读取自启动项 " + path.string() + ": " + os_error_text(ec.value()));
        return false;
    }
    auto content = read_file(path);
    if (!content) return fail("无法读取自启动项 " + path.string() + ": " + content.error());
    return entry_is_active(*content);
}

Status enable_autostart(const fs::path& executable, std::string_view argument) {
    TOVRA_TRY_ASSIGN(auto path, entry_path());
    auto program = path_to_utf8(executable);
    if (!program) return fail("程序路径不是合法的 UTF-8，无法写入自启动项");
    if (!executable.is_absolute()) return fail("程序路径不是绝对路径: " + *program);
    TOVRA_TRY_ASSIGN(auto exec, exec_value(*program));
    // The host's own fixed option (plain letters and dashes), never outside text.
    if (!argument.empty()) exec += " " + std::string(argument);

    std::string entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=" + std::string(identity::kProductName) + "\n";
    entry += "Comment=" + std::string(identity::kDescription) + "\n";
    entry += "Exec=" + exec + "\n";
    entry += "Terminal=false\n";
    entry += "X-GNOME-Autostart-enabled=true\n";

    if (auto st = platform::create_directories(path.parent_path()); !st)
        return fail("无法写入自启动项 " + path.string() + ": " + st.error());
    if (auto st = write_file_atomic(path, entry); !st)
        return fail("无法写入自启动项 " + path.string() + ": " + st.error());
    return {};
}

Status disable_autostart() {
    TOVRA_TRY_ASSIGN(auto path, entry_path());
    std::error_code ec;
    // Removing a file that does not exist leaves ec clear, so a repeated call succeeds.
    fs::remove(path, ec);
    if (ec) return fail("无法删除自启动项 " + path.string() + ": " + os_error_text(ec.value()));
    return {};
}

}  // namespace tovra::platform
