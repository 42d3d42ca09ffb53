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

bool confirm_quit(HWND owner, int running) {
    if (running <= 0) return true;
    const std::wstring text =
        L"还有 " + std::to_wstring(running) +
        L" 条隧道正在运行，退出后它们都会断开，外部将无法访问。\n确定要退出吗？";
    // "否" is the default: a stray Enter keeps the tunnels running.
    return ::MessageBoxW(owner, text.c_str(), L"退出 TOVRA",
                         MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2 | MB_SETFOREGROUND) == IDYES;
}

}  // namespace tovra::winhost
