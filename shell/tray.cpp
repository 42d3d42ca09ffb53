#include "tray.hpp"

namespace tovra::shell {

Tray::Tray(const QIcon& icon, QObject* parent) : QObject(parent), icon_(icon) {
    QAction* show = menu_.addAction("显示窗口");
    show->setObjectName("show");
    QAction* quit = menu_.addAction("退出");
    quit->setObjectName("quit");
    connect(show, &QAction::triggered, this, &Tray::show_requested);
    connect(quit, &QAction::triggered, this, &Tray::quit_requested);

    icon_.setToolTip("TOVRA");
    icon_.setContextMenu(&menu_);
    connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A plain left click; double and middle clicks and the context request do nothing more.
        if (r == QSystemTrayIcon::Trigger) Q_EMIT show_requested();
    });
    // Shown even when no tray is there yet: Qt adds the icon once a tray appears, and without one
    // the app simply runs on (a second launch still brings the window back).
    icon_.show();
}

}  // namespace tovra::shell
