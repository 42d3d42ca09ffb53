/*
 * Builds the arguments for an app-mode browser and joins a list of arguments into one command
 * line. app_mode_arguments returns plain, unquoted strings; the quoting is left to command_line,
 * so quoting them earlier would double it.
 */
#include "app_window.hpp"

namespace tovra::winhost {

std::vector<std::wstring> app_mode_arguments(const std::wstring& url,
                                             const std::filesystem::path& profile_dir, int x, int y,
                                             int width, int height) {
    return {L"--app=" + url,
            L"--user-data-dir=" + profile_dir.wstring(),
            L"--no-first-run",
            L"--no-default-browser-check",
            L"--disable-features=Translate",
            L"--window-size=" + std::to_wstring(width) + L"," + std::to_wstring(height),
            L"--window-position=" + std::to_wstring(x) + L"," + std::to_wstring(y)};
}

std::wstring command_line(const std::vector<std::wstring>& argv) {
    std::wstring out;
    for (const auto& arg : argv) {
        if (!out.empty()) out += L' ';
        // Quoting even an empty argument keeps its place in the list.
        out += L'"';
        // Backslashes are held back until the next character shows whether a quote follows. `C:\my
        // dir\` becomes `"C:\my dir\\"`, and `a"b` becomes `"a\"b"`.
        std::size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes before a quote (and the quote itself) are escaped; others stay as they
            // are.
            out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
            backslashes = 0;
            out += c;
        }
        out.append(backslashes * 2, L'\\');  // before the closing quote
        out += L'"';
    }
    return out;
}

}  // namespace tovra::winhost
