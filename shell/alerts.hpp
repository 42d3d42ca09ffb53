#pragma once
// The desktop side of tunnel alerts and of living in the tray: shows the core's alerts (the
// desktop's notification service, else the tray's balloon), says once that a closed window keeps
// TOVRA running in the tray, and asks before 退出 ends running tunnels. Whether a window is open
// the core learns from the console (the page's event stream).
#include <QObject>
#include <QString>

#include <functional>
#include <utility>

#include "app/alerts.hpp"

namespace tovra::shell {

class Tray;
class WindowProcess;

class DesktopAlerts final : public QObject {
    Q_OBJECT
  public:
    DesktopAlerts(TunnelAlerts& alerts, WindowProcess& window, Tray& tray,
                  QObject* parent = nullptr);
    ~DesktopAlerts() override;

    // Fed with the payload of each status the tray takes (for the number of running tunnels).
    void on_status(const QString& payload_json);
    // True when the tray's 退出 may go ahead: nothing runs, or the user said so.
    bool confirm_quit();
    // Where the host's own words take their language from (Chinese until set).
    void set_language(std::function<Language()> language) { language_ = std::move(language); }

  private:
    void show_message(const QString& title, const QString& body);
    void window_closed();

    TunnelAlerts& alerts_;
    Tray& tray_;
    int running_ = 0;
    std::function<Language()> language_;
};

}  // namespace tovra::shell
