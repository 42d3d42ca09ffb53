#pragma once
// The Windows side of tunnel alerts: the core decides, the tray's balloon shows them; the first
// close of the window says once that TOVRA keeps running in the tray; and 退出 asks before it ends
// running tunnels.
#include <windows.h>

#include "app/alerts.hpp"

namespace tovra::winhost {

class TrayIcon;

// Hands the core's alerts to `window`'s thread as `message` (lParam: a TunnelAlert*, which
// show_alert takes and frees).
void route_alerts(TunnelAlerts& alerts, HWND window, UINT message);
void show_alert(TrayIcon& tray, LPARAM alert);

// The first time the window closes, says where TOVRA went; never again for this user.
void show_close_notice(TrayIcon& tray, Language language);

// True when 退出 may end the app: nothing runs, or the user confirmed.
bool confirm_quit(HWND owner, int running, Language language);

// No browser window could be opened for the page: the tray says so, and a question offers to put
// the window's `address` on the clipboard, to be opened in any browser by hand.
void offer_window_address(HWND owner, TrayIcon& tray, Language language,
                          const std::string& address);

}  // namespace tovra::winhost
