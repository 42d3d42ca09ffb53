#pragma once
// The notification-area icon: the way back to a hidden window and the only way to quit.
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

namespace tovra::shell {

class Tray final : public QObject {
    Q_OBJECT
public:
    explicit Tray(const QIcon& icon, QObject* parent = nullptr);

Q_SIGNALS:
    void show_requested();
    void quit_requested();

private:
    QMenu menu_;
    QSystemTrayIcon icon_;
};

}  // namespace tovra::shell
