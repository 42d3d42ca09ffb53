#pragma once
// The window side of the Windows desktop app: one operation, "show the page". Today a browser's
// app window on the console's address; an embedded web view can replace it behind this interface.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovra::winhost {

class AppWindow {
  public:
    virtual ~AppWindow() = default;
    // Opens the window on the page, or brings an open one to the front. False when no window
    // could be opened: no browser could be started at all.
    virtual bool show() = 0;
};

// The browser window: the program named by TOVRA_OPEN_WITH when set (run with the URL as its only
// argument, and watched as a browser is), else Edge's app mode, else Chrome's, else the default
// browser. `profile_dir` is the browser profile of the app's own, so its window opens without
// first-run pages and apart from the user's browsing. `ended` is called, on a thread of the
// system's, when a browser process the window started ends after it had time to show the page: its
// window is gone then. A process that ends at once handed the address to a browser already running
// and is not taken as a close.
// `url` gives the address for each browser started: its one-time ticket is all the browser's
// command line holds, and it opens nothing once the page has used it.
std::unique_ptr<AppWindow> make_browser_window(std::function<std::wstring()> url,
                                               std::filesystem::path profile_dir,
                                               std::function<void()> ended);

// The arguments an app-mode browser gets (without the program itself), for a window of
// `width` x `height` at (`x`, `y`). Pure, so the choice of flags is tested on every OS.
std::vector<std::wstring> app_mode_arguments(const std::wstring& url,
                                             const std::filesystem::path& profile_dir, int x, int y,
                                             int width, int height);

// One command line from a program and its arguments, each quoted as CommandLineToArgvW reads it
// back (backslashes before a quote doubled).
std::wstring command_line(const std::vector<std::wstring>& argv);

}  // namespace tovra::winhost
