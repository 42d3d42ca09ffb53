// The smallest Qt tray program, the yardstick for what the desktop app holds while it sits in the
// tray: an icon with a two-entry menu and nothing else, built with the app's own flags and Qt.
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::darkGreen);
    QMenu menu;
    menu.addAction("显示窗口");
    QObject::connect(menu.addAction("退出"), &QAction::triggered, &app, &QApplication::quit);
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.setToolTip("tray reference");
    icon.setContextMenu(&menu);
    icon.show();
    return QApplication::exec();
}
