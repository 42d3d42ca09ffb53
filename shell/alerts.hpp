#pragma once
// The desktop side of tunnel alerts and of living in the tray: shows the core's alerts (the
// desktop's notification service, else the tray's balloon), tells the core when the window is
// hidden, says once that a closed window keeps TOVRA running in the tray, and asks before 退出
// ends running tunnels.
#include <QObject>
#include <QString>
#include <QWidget>

#include "app/alerts.hpp"

namespace tovra::shell {

class Tray;

class DesktopAlerts final : public QObject {
    Q_OBJECT
  public:
    DesktopAlerts(TunnelAlerts& alerts, QWidget& window, Tray& tray, QObject* parent = nullptr);
    ~DesktopAlerts() override;

    // Fed with every event the core raises (for the number of running tunnels).
    void on_event(const QString& name, const QString& payload_json);
    // True when the tray's 退出 may go ahead: nothing runs, or the user said so.
    bool confirm_quit();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void show_message(const QString& title, const QString& body);
    void window_changed();

    TunnelAlerts& alerts_;
    QWidget& window_;
    Tray& tray_;
    int running_ = 0;
};

}  // namespace tovra::shell
