#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>

#include "app_window.hpp"
#include "platform/windows/child_process.hpp"

namespace tovra::winhost {

namespace {

// Part of the window the Parts give the app: 980 x 740, centred on the screen.
constexpr int kWidth = 980;
constexpr int kHeight = 740;
// A browser that hands its address to one already running ends within a second or two; a window
// that was shown and then closed lived longer.
constexpr ULONGLONG kHandOverMs = 5000;

std::wstring env(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), size);
    value.resize(got);
    return value;
}

// The registered program of an App Paths entry (HKCU first, as Windows looks it up), or empty.
std::wstring app_path(const wchar_t* exe) {
    const std::wstring key =
        std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        wchar_t value[MAX_PATH * 2];
        DWORD size = sizeof value;
        if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) ==
            ERROR_SUCCESS) {
            std::wstring path(value);
            if (path.size() > 1 && path.front() == L'"')
                path = path.substr(1, path.find(L'"', 1) - 1);
            if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return path;
        }
    }
    return {};
}

HANDLE start(const std::vector<std::wstring>& argv) {
    std::wstring line = command_line(argv);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!platform::win::create_child_process(argv.front(), line, FALSE, 0, nullptr, nullptr, &si,
                                             &pi))
        return nullptr;
    ::CloseHandle(pi.hThread);
    return pi.hProcess;
}

struct Raise {
    DWORD pid;
    bool raised;
};

BOOL CALLBACK raise_window_of(HWND hwnd, LPARAM param) {
    auto* raise = reinterpret_cast<Raise*>(param);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(hwnd, &owner);
    if (owner == raise->pid && ::IsWindowVisible(hwnd) && ::GetWindow(hwnd, GW_OWNER) == nullptr) {
        if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
        ::SetForegroundWindow(hwnd);
        raise->raised = true;
    }
    return TRUE;
}

class BrowserWindow final : public AppWindow {
  public:
    BrowserWindow(std::function<std::wstring()> url, std::filesystem::path profile,
                  std::function<void()> ended)
        : url_(std::move(url)), profile_(std::move(profile)), ended_(std::move(ended)) {}
    ~BrowserWindow() override { forget_browser(); }

    bool show() override {
        // A browser window of ours still open: bring it forward instead of a second one. A browser
        // process that lives on without one (Edge and Chrome keep running in the background after
        // their last window closes) gets the address again, which opens a new window; except
        // right after the start, while its first window may still be on the way.
        if (browser_ != nullptr && ::WaitForSingleObject(browser_, 0) == WAIT_TIMEOUT) {
            Raise raise{::GetProcessId(browser_), false};
            ::EnumWindows(raise_window_of, reinterpret_cast<LPARAM>(&raise));
            if (raise.raised || ::GetTickCount64() - started_at_ < kHandOverMs) return true;
        }
        forget_browser();
        const std::wstring url = url_();
        // The tests' stand-in for the browser, run and watched as the browser is.
        if (const std::wstring with = env(L"TOVRA_OPEN_WITH"); !with.empty()) {
            browser_ = start({with, url});
            if (browser_ == nullptr) return false;
            watch_browser();
            return true;
        }
        for (const wchar_t* exe : {L"msedge.exe", L"chrome.exe"}) {
            const std::wstring program = app_path(exe);
            if (program.empty()) continue;
            std::vector<std::wstring> argv{program};
            for (auto& a :
                 app_mode_arguments(url, profile_, centre_x(), centre_y(), kWidth, kHeight))
                argv.push_back(std::move(a));
            browser_ = start(argv);
            if (browser_ != nullptr) {
                watch_browser();
                return true;
            }
        }
        // Above 32 when the default browser took the address.
        return reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr,
                                                         nullptr, SW_SHOWNORMAL)) > 32;
    }

  private:
    // The page says itself when it goes; the browser's end is the host's own sign, for a page
    // whose last word did not get out.
    void watch_browser() {
        started_at_ = ::GetTickCount64();
        if (!::RegisterWaitForSingleObject(&wait_, browser_, browser_ended, this, INFINITE,
                                           WT_EXECUTEONLYONCE))
            wait_ = nullptr;
    }
    static void CALLBACK browser_ended(void* self, BOOLEAN) {
        auto* window = static_cast<BrowserWindow*>(self);
        if (::GetTickCount64() - window->started_at_ >= kHandOverMs && window->ended_)
            window->ended_();
    }
    void forget_browser() {
        // Waits for a running callback before the handle it watches goes.
        if (wait_ != nullptr) ::UnregisterWaitEx(wait_, INVALID_HANDLE_VALUE);
        wait_ = nullptr;
        if (browser_ != nullptr) ::CloseHandle(browser_);
        browser_ = nullptr;
    }

    // The browser takes its size and position in device-independent pixels.
    static RECT work_area_dips() {
        RECT area{0, 0, 1280, 800};
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
        HDC screen = ::GetDC(nullptr);
        const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSX) : 96;
        if (screen != nullptr) ::ReleaseDC(nullptr, screen);
        const auto scale = [dpi](LONG v) {
            return static_cast<LONG>(MulDiv(v, 96, dpi > 0 ? dpi : 96));
        };
        return {scale(area.left), scale(area.top), scale(area.right), scale(area.bottom)};
    }
    static int centre_x() {
        const RECT a = work_area_dips();
        return static_cast<int>(a.left + std::max<LONG>(0, (a.right - a.left - kWidth) / 2));
    }
    static int centre_y() {
        const RECT a = work_area_dips();
        return static_cast<int>(a.top + std::max<LONG>(0, (a.bottom - a.top - kHeight) / 2));
    }

    std::function<std::wstring()> url_;
    std::filesystem::path profile_;
    std::function<void()> ended_;
    HANDLE browser_ = nullptr;
    HANDLE wait_ = nullptr;
    ULONGLONG started_at_ = 0;
};

}  // namespace

std::unique_ptr<AppWindow> make_browser_window(std::function<std::wstring()> url,
                                               std::filesystem::path profile_dir,
                                               std::function<void()> ended) {
    return std::make_unique<BrowserWindow>(std::move(url), std::move(profile_dir),
                                           std::move(ended));
}

}  // namespace tovra::winhost
