// tovra.exe: the Windows desktop app. The core runs in this process behind the loopback console
// (or, when another TOVRA program already runs the data folder, in that one: see attached.hpp);
// the page opens in a browser's app window on the console's address; the notification-area icon
// is the way back to a closed window and the only way to quit.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "alerts.hpp"
#include "app/application.hpp"
#include "app/console/console.hpp"
#include "app/running_core.hpp"
#include "app_window.hpp"
#include "attached.hpp"
#include "base/contract.hpp"
#include "base/language.hpp"
#include "config/store.hpp"
#include "platform/data_lock.hpp"
#include "platform/files.hpp"
#include "platform/locale.hpp"
#include "single_instance.hpp"
#include "tray_icon.hpp"
#include "tray_summary.hpp"

namespace tovra::winhost {
namespace {

constexpr UINT kShowMessage = WM_APP + 1;      // a later copy handed over
constexpr UINT kTrayMessage = WM_APP + 2;      // mouse events on the icon
constexpr UINT kEventMessage = WM_APP + 3;     // a core event for the tray (lParam: Event*)
constexpr UINT kExitMessage = WM_APP + 4;      // the core asks to end (wParam: exit code)
constexpr UINT kAlertMessage = WM_APP + 5;     // a tunnel alert to show (lParam: TunnelAlert*)
constexpr UINT kPagesMessage = WM_APP + 6;     // a page is open (wParam 1) or none is (0)
constexpr UINT kLanguageMessage = WM_APP + 9;  // the language changed (wParam: Language)

// The last page gone and none back this long: the window was closed, not reloaded (a reloaded
// page, or a stream the console ended under a page that stays, is back within a second or so).
constexpr UINT_PTR kCloseNoticeTimer = 1;
constexpr UINT kCloseNoticeDelayMs = 3000;

struct Event {
    std::string name;
    std::string payload;
};

// Hands the events the tray cares about to the window's thread, and every event to the console.
class HostEvents final : public EventSink {
  public:
    explicit HostEvents(EventSink& console) : console_(console) {}
    void attach(HWND window) {
        std::lock_guard lock(mutex_);
        window_ = window;
    }
    void emit(std::string_view name, std::string payload_json) noexcept override {
        try {
            if (name == contract::kEventStatus || name == contract::kEventTunnels) {
                std::lock_guard lock(mutex_);
                if (window_ != nullptr) {
                    auto* event = new Event{std::string(name), payload_json};
                    if (!::PostMessageW(window_, kEventMessage, 0, reinterpret_cast<LPARAM>(event)))
                        delete event;
                }
            }
        } catch (...) {
        }
        console_.emit(name, std::move(payload_json));
    }

  private:
    EventSink& console_;
    std::mutex mutex_;
    HWND window_ = nullptr;
};

class WinHostServices final : public HostServices {
  public:
    void attach(HWND window) { window_ = window; }
    Status open_path(const std::string& target) override {
        return platform::open_with_default_handler(target);
    }
    // The log-on entry starts the app with it: such a launch may stay in the tray.
    std::string logon_argument() const override { return "--logon"; }
    void request_exit(int code) override {
        if (window_ == nullptr ||
            !::PostMessageW(window_, kExitMessage, static_cast<WPARAM>(code), 0))
            ::ExitProcess(static_cast<UINT>(code));
    }

  private:
    HWND window_ = nullptr;
};

struct Host {
    Application* app = nullptr;
    Console* console = nullptr;
    AppWindow* window = nullptr;
    TrayIcon* tray = nullptr;
    TraySummary summary;
    UINT taskbar_created = 0;
    int exit_code = 0;
};
Host host;
// Read from the console's threads.
std::atomic<HWND> host_window{nullptr};

// A launch from the log-on entry, where the user chose to find TOVRA in the tray rather than with
// its window open. An unreadable configuration opens the window, as a launch by hand does.
bool stays_in_tray_at_start(const std::filesystem::path& data_dir) {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    const bool at_logon = argv != nullptr && argc >= 2 && std::wstring(argv[1]) == L"--logon";
    if (argv != nullptr) ::LocalFree(argv);
    if (!at_logon) return false;
    auto config = read_config(data_dir / kConfigFileName);
    return config && config->hide_window_at_logon;
}

// Opens the window, or says from the tray why none could be opened.
void open_window(HWND hwnd) {
    if (!host.window->show())
        offer_window_address(hwnd, *host.tray, host.app->language(), host.console->window_url());
}

void quit(int code) {
    // frpc is stopped before the app ends; the console stops taking commands first, so nothing
    // queued can start it again.
    host.console->stop();
    host.app->shutdown();
    host.exit_code = code;
    ::PostQuitMessage(code);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kShowMessage) {
        open_window(hwnd);
        return 0;
    }
    if (message == kTrayMessage) {
        switch (LOWORD(lparam)) {
            case WM_LBUTTONUP:
            case WM_LBUTTONDBLCLK:
                open_window(hwnd);
                break;
            case WM_RBUTTONUP:
            case WM_CONTEXTMENU:
                host.tray->show_menu(host.app->language());
                break;
            default:
                break;
        }
        return 0;
    }
    if (message == kEventMessage) {
        std::unique_ptr<Event> event(reinterpret_cast<Event*>(lparam));
        if (host.summary.on_event(event->name, event->payload)) host.tray->update(host.summary);
        return 0;
    }
    if (message == kLanguageMessage) {
        host.summary.set_language(static_cast<Language>(wparam));
        host.tray->update(host.summary);
        return 0;
    }
    if (message == kExitMessage) {
        quit(static_cast<int>(wparam));
        return 0;
    }
    if (message == kAlertMessage) {
        show_alert(*host.tray, lparam);
        return 0;
    }
    if (message == kPagesMessage) {
        if (wparam != 0)
            ::KillTimer(hwnd, kCloseNoticeTimer);
        else
            ::SetTimer(hwnd, kCloseNoticeTimer, kCloseNoticeDelayMs, nullptr);
        return 0;
    }
    if (message == WM_TIMER && wparam == kCloseNoticeTimer) {
        ::KillTimer(hwnd, kCloseNoticeTimer);
        show_close_notice(*host.tray, host.app->language());
        return 0;
    }
    if (message == WM_COMMAND) {
        switch (LOWORD(wparam)) {
            case kTraySummary:
            case kTrayShow:
                open_window(hwnd);
                break;
            case kTrayRestart:
                // The core restarts frpc itself, window or none; a page learns it from the events.
                host.console->submit("reconnect_tunnels", "{}");
                break;
            case kTrayQuit:
                if (confirm_quit(hwnd, host.summary.running(), host.app->language())) quit(0);
                break;
            default:
                break;
        }
        return 0;
    }
    if (message == WM_CLOSE || (message == WM_ENDSESSION && wparam != FALSE)) {
        // Asked to end from outside (taskkill, the end of the session): as the tray's 退出.
        quit(0);
        return 0;
    }
    if (host.taskbar_created != 0 && message == host.taskbar_created) {
        host.tray->add();  // Explorer restarted: the icon is gone with the old taskbar
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

void fatal(const std::wstring& text) {
    ::MessageBoxW(nullptr, text.c_str(), L"TOVRA", MB_OK | MB_ICONERROR);
}

std::wstring widen(const std::string& text) {
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

int run(HINSTANCE instance) {
    // A second copy hands over before it creates a window, a console or a tray icon.
    SingleInstance guard;
    if (!guard.claim()) {
        guard.hand_over();
        return 0;
    }

    auto page = find_page_dir();
    if (!page) {
        fatal(widen(page.error()));
        return 1;
    }
    auto data = resolve_data_dir();
    if (!data) {
        fatal(widen(data.error()));
        return 1;
    }
    // One running core per data folder, held for the whole run: a folder another program runs
    // (tovra-cli.exe --run) is not run a second time behind its back, and nothing is changed.
    (void)platform::create_directories(*data);
    auto hold = platform::claim_data_dir(*data);
    if (!hold) {
        const auto running = find_running_core(*data);
        const auto saved = ConfigStore().load();
        const Language language = chosen_language(saved && saved->language ? *saved->language : "",
                                                  platform::user_locale());
        // A core with a console: this launch is a window and tray of it, not a second copy.
        if (running && running->port > 0)
            return run_attached(instance, *running, *data, language, guard);
        std::string text = std::string(host_text(HostText::FolderHeldUnknown, language));
        if (running) {
            text = host_text(HostText::FolderHeldNoWindow, language);
            text.replace(text.find("{program}"), 9, describe(*running));
        }
        ::MessageBoxW(nullptr, widen(text).c_str(),
                      widen(std::string(host_text(HostText::FolderHeldTitle, language))).c_str(),
                      MB_OK | MB_ICONINFORMATION);
        return 0;
    }

    // Engine threads are detached and may still emit while the process ends, so the sinks and the
    // console they reach are never destroyed.
    auto* console = new Console;
    auto* events = new HostEvents(console->events());
    auto* services = new WinHostServices;
    auto* app = new Application(*events, *services);
    // Lost tunnels come back the moment the machine wakes or a network appears.
    (void)app->watch_network();
    host.app = app;
    host.console = console;

    ConsoleSettings settings;
    settings.page_dir = *page;
    settings.os_type = "windows";
    settings.image_origins = {default_platform_origin()};
    settings.pages_open = [](bool open) {
        if (HWND window = host_window.load())
            ::PostMessageW(window, kPagesMessage, open ? 1 : 0, 0);
    };
    if (auto started = console->start(*app, settings); !started) {
        fatal(widen(started.error()));
        return 1;
    }
    RunningCore me;
    me.program = "tovra.exe";
    me.port = console->port();
    me.secret = console->secret();
    // Kept for the whole run; ExitProcess at the end runs no destructor, so it goes below.
    auto published = PublishedCore::publish(*data, me);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = L"TovraHost";
    ::RegisterClassExW(&wc);
    // A hidden top-level window (not a message-only one): it receives the taskbar's broadcast.
    HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"TOVRA", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, nullptr);
    if (hwnd == nullptr) {
        fatal(L"无法创建程序窗口");
        return 1;
    }
    events->attach(hwnd);
    services->attach(hwnd);
    host_window = hwnd;
    host.taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");

    // A browser window that ends takes its page with it: the core hears at once that no window
    // is open, even when the page's own last word did not get out.
    auto window = make_browser_window([console] { return widen(console->window_url()); },
                                      *data / "browser", [console] { console->end_streams(); });
    host.window = window.get();
    TrayIcon tray(hwnd, kTrayMessage, instance);
    host.tray = &tray;
    host.summary.set_language(app->language());
    tray.update(host.summary);
    // A language chosen in the page rewords the tray at once (saved on a command thread).
    app->on_language_changed([hwnd](Language language) {
        ::PostMessageW(hwnd, kLanguageMessage, static_cast<WPARAM>(language), 0);
    });
    route_alerts(app->alerts(), hwnd, kAlertMessage);
    // Without a tray yet the app runs on; the taskbar's broadcast adds the icon when one appears,
    // and a second launch still brings the window back.
    tray.add();
    guard.listen(hwnd, kShowMessage);

    // The tunnels saved as on come up at launch with no page needed (none may ever open).
    console->submit("reconnect_tunnels", "{}");
    if (!stays_in_tray_at_start(*data)) open_window(hwnd);

    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    if (published) {
        auto gone = std::move(*published);
    }
    return host.exit_code;
}

}  // namespace
}  // namespace tovra::winhost

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    const int code = tovra::winhost::run(instance);
    // Detached engine and console threads may still run: end without running their destructors.
    ::ExitProcess(static_cast<UINT>(code));
}
