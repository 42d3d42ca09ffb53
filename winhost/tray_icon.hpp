#pragma once
// The notification-area icon and its menu, drawn per state from the app's own icon.
#include <windows.h>

#include <string>

#include "tray_summary.hpp"

namespace tovra::winhost {

// Menu item ids, also the commands the window procedure receives.
enum TrayCommand : UINT { kTraySummary = 1, kTrayRestart = 2, kTrayShow = 3, kTrayQuit = 4 };

class TrayIcon {
  public:
    // `callback` is the message the icon sends to `owner` for mouse events.
    TrayIcon(HWND owner, UINT callback, HICON app_icon);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Adds the icon (again, after the taskbar was recreated). False when there is no tray.
    bool add();
    void update(const TraySummary& summary);
    // Shows the menu at the pointer; the chosen item arrives as WM_COMMAND.
    void show_menu(Language language);
    // A balloon from the icon: Windows shows it as the app's desktop notification.
    void show_balloon(const std::wstring& title, const std::wstring& body);

  private:
    HWND owner_;
    UINT callback_;
    HICON app_icon_;
    HICON state_icons_[4] = {};
    std::wstring text_;
    TrayState state_ = TrayState::Stopped;
};

}  // namespace tovra::winhost
