#pragma once
// The notification-area icon and its menu, drawn per state from the app's own icon.
#include <windows.h>

#include <string>

#include "tray_summary.hpp"

namespace tovra::winhost {

// Menu item ids, also the commands the window procedure receives.
enum TrayCommand : UINT { kTraySummary = 1, kTrayRestart = 2, kTrayShow = 3, kTrayQuit = 4 };

// The tray's picture for a state at `size` x `size` pixels, drawn from the app's icon (resource
// IDI_APPICON of `instance`); nullptr when it cannot be made.
HICON make_state_icon(HINSTANCE instance, TrayState state, int size);

// The size the notification area asks for: its small-icon size at `owner`'s scale, 16 to 64 px.
int tray_icon_size(HWND owner);

class TrayIcon {
  public:
    // `callback` is the message the icon sends to `owner` for mouse events; the icons are drawn
    // from the app's icon in `instance`.
    TrayIcon(HWND owner, UINT callback, HINSTANCE instance);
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
    void draw_icons();
    void drop_icons();

    HWND owner_;
    UINT callback_;
    HINSTANCE instance_;
    HICON app_icon_ = nullptr;
    HICON state_icons_[4] = {};
    int icon_size_ = 0;
    std::wstring text_;
    TrayState state_ = TrayState::Stopped;
};

}  // namespace tovra::winhost
