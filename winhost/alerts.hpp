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

}  // namespace tovra::winhost
