#include "attached.hpp"

// After windows.h, which they need.
#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "app_window.hpp"
#include "base/contract.hpp"
#include "tray_icon.hpp"
#include "tray_summary.hpp"

namespace tovra::winhost {
namespace {

constexpr UINT kShowMessage = WM_APP + 1;    // a later copy handed over
constexpr UINT kTrayMessage = WM_APP + 2;    // mouse events on the icon
constexpr UINT kStatusMessage = WM_APP + 3;  // a poll's answer (lParam: std::string*, or null)

constexpr UINT_PTR kPollTimer = 1;
constexpr UINT kPollMs = 1000;
// The core is gone (its program ended) after this many polls in a row without an answer.
constexpr int kMissedPolls = 3;

std::wstring widen(const std::string& text) {
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

struct Attached {
    RunningCore core;
    Language language = Language::Chinese;
    AppWindow* window = nullptr;
    TrayIcon* tray = nullptr;
    TraySummary summary;
    UINT taskbar_created = 0;
    int missed = 0;
    // One poll at a time: a core slow to answer is not asked again and again meanwhile.
    std::atomic<bool> polling{false};
};
// Read by the poll threads, which may outlive the loop: never destroyed.
Attached* attached = nullptr;

// Requests to the core leave the GUI thread: a busy core never freezes the tray or its menu.
void ask_in_background(const std::string& cmd) {
    std::thread([core = attached->core, cmd] { (void)invoke_running_core(core, cmd); }).detach();
}

void poll(HWND hwnd) {
    if (attached->polling.exchange(true)) return;
    std::thread([hwnd, core = attached->core] {
        auto status = invoke_running_core(core, "get_engine_status");
        auto* payload = status ? new std::string(std::move(*status)) : nullptr;
        if (!::PostMessageW(hwnd, kStatusMessage, 0, reinterpret_cast<LPARAM>(payload))) {
            delete payload;
            attached->polling = false;
        }
    }).detach();
}

void on_status(LPARAM lparam) {
    std::unique_ptr<std::string> payload(reinterpret_cast<std::string*>(lparam));
    attached->polling = false;
    if (payload) {
        attached->missed = 0;
        // The answer is the status the core's own events carry, summary and all.
        if (attached->summary.on_event(contract::kEventStatus, *payload))
            attached->tray->update(attached->summary);
    } else if (++attached->missed >= kMissedPolls) {
        // The core is gone with its program: this is no window of anything now.
        std::fputs("tovra: the running core is gone\n", stderr);
        ::PostQuitMessage(0);
    }
}

enum class QuitChoice { StopTunnels, CloseWindow, Cancel };

QuitChoice ask_quit(HWND owner) {
    const Language language = attached->language;
    std::string question(host_text(HostText::AttachedQuitQuestion, language));
    if (auto at = question.find("{program}"); at != std::string::npos)
        question.replace(at, 9, describe(attached->core));
    const std::wstring text = widen(question);
    const std::wstring title = widen(std::string(host_text(HostText::QuitTitle, language)));
    const std::wstring stop =
        widen(std::string(host_text(HostText::AttachedStopTunnels, language)));
    const std::wstring close =
        widen(std::string(host_text(HostText::AttachedCloseWindow, language)));
    const std::wstring cancel = widen(std::string(host_text(HostText::QuitCancel, language)));
    enum : int { kStop = 100, kClose = 101 };
    const TASKDIALOG_BUTTON buttons[] = {
        {kStop, stop.c_str()}, {kClose, close.c_str()}, {IDCANCEL, cancel.c_str()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = owner;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_INFORMATION_ICON;
    config.pszContent = text.c_str();
    config.pButtons = buttons;
    config.cButtons = ARRAYSIZE(buttons);
    // A stray Enter leaves the tunnels running.
    config.nDefaultButton = kClose;
    ::SetForegroundWindow(owner);
    int chosen = IDCANCEL;
    if (FAILED(::TaskDialogIndirect(&config, &chosen, nullptr, nullptr))) return QuitChoice::Cancel;
    if (chosen == kStop) return QuitChoice::StopTunnels;
    if (chosen == kClose) return QuitChoice::CloseWindow;
    return QuitChoice::Cancel;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kShowMessage) {
        attached->window->show();
        return 0;
    }
    if (message == kTrayMessage) {
        switch (LOWORD(lparam)) {
            case WM_LBUTTONUP:
            case WM_LBUTTONDBLCLK:
                attached->window->show();
                break;
            case WM_RBUTTONUP:
            case WM_CONTEXTMENU:
                attached->tray->show_menu(attached->language);
                break;
            default:
                break;
        }
        return 0;
    }
    if (message == kStatusMessage) {
        on_status(lparam);
        return 0;
    }
    if (message == WM_TIMER && wparam == kPollTimer) {
        poll(hwnd);
        return 0;
    }
    if (message == WM_COMMAND) {
        switch (LOWORD(wparam)) {
            case kTraySummary:
            case kTrayShow:
                attached->window->show();
                break;
            case kTrayRestart:
                ask_in_background("reconnect_tunnels");
                break;
            case kTrayQuit:
                switch (ask_quit(hwnd)) {
                    case QuitChoice::StopTunnels:
                        // The other program keeps running with its tunnels stopped; the quit waits
                        // for its answer, so they are stopped when this ends.
                        (void)invoke_running_core(attached->core, "stop_engine");
                        ::PostQuitMessage(0);
                        break;
                    case QuitChoice::CloseWindow:
                        ::PostQuitMessage(0);
                        break;
                    case QuitChoice::Cancel:
                        break;
                }
                break;
            default:
                break;
        }
        return 0;
    }
    if (message == WM_CLOSE || (message == WM_ENDSESSION && wparam != FALSE)) {
        // Asked to end from outside: the tunnels are the other program's and stay as they are.
        ::PostQuitMessage(0);
        return 0;
    }
    if (attached->taskbar_created != 0 && message == attached->taskbar_created) {
        attached->tray->add();
        return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

int run_attached(HINSTANCE instance, const RunningCore& core, const std::filesystem::path& data_dir,
                 Language language, SingleInstance& guard) {
    std::fprintf(stderr, "tovra: a window of %s\n", describe(core).c_str());
    attached = new Attached;
    attached->core = core;
    attached->language = language;
    attached->summary.set_language(language);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = L"TovraAttached";
    ::RegisterClassExW(&wc);
    // A hidden top-level window (not a message-only one): it receives the taskbar's broadcast.
    HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"TOVRA", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                  nullptr, instance, nullptr);
    if (hwnd == nullptr) return 1;
    attached->taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");

    // Each browser gets a fresh ticket of the core's console: a ticket opens one page once. The
    // page's end is that console's to notice; nothing here depends on it.
    auto window = make_browser_window(
        [core] {
            auto url = running_core_window_url(core);
            if (!url) std::fprintf(stderr, "tovra: %s\n", url.error().c_str());
            return url ? widen(*url) : std::wstring();
        },
        data_dir / "browser", nullptr);
    attached->window = window.get();
    TrayIcon tray(hwnd, kTrayMessage, instance);
    attached->tray = &tray;
    tray.update(attached->summary);
    tray.add();
    guard.listen(hwnd, kShowMessage);

    poll(hwnd);
    ::SetTimer(hwnd, kPollTimer, kPollMs, nullptr);
    attached->window->show();

    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    ::KillTimer(hwnd, kPollTimer);
    return 0;
}

}  // namespace tovra::winhost
