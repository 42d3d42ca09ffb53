#include "alerts.hpp"

#include <memory>
#include <string>

#include "tray_icon.hpp"

namespace tovra::winhost {

namespace {

std::wstring widen(const std::string& text) {
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace

void route_alerts(TunnelAlerts& alerts, HWND window, UINT message) {
    alerts.set_display([window, message](const TunnelAlert& a) {
        auto* copy = new TunnelAlert(a);
        if (!::PostMessageW(window, message, 0, reinterpret_cast<LPARAM>(copy))) delete copy;
    });
}

void show_alert(TrayIcon& tray, LPARAM alert) {
    std::unique_ptr<TunnelAlert> a(reinterpret_cast<TunnelAlert*>(alert));
    tray.show_balloon(widen(a->title), widen(a->body));
}

bool confirm_quit(HWND owner, int running, Language language) {
    if (running <= 0) return true;
    std::string question(host_text(HostText::QuitQuestion, language));
    question.replace(question.find("{n}"), 3, std::to_string(running));
    const std::wstring text = widen(question);
    const std::wstring title = widen(std::string(host_text(HostText::QuitTitle, language)));
    // "否" is the default: a stray Enter keeps the tunnels running.
    return ::MessageBoxW(owner, text.c_str(), title.c_str(),
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND) == IDYES;
}

}  // namespace tovra::winhost
