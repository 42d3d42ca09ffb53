#pragma once
// The notification-area icon: the way back to a hidden window, the only way to quit, and a glance
// at the tunnels (its icon, tooltip and menu follow the engine's events).
#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

namespace tovra::shell {

// What the tray shows: nothing wanted, all running, some failing, or on the way.
enum class TrayState { Stopped, Running, Failing, Connecting };

struct TraySummary {
    TrayState state = TrayState::Stopped;
    int running = 0;
    int wanted = 0;
    bool recovering = false;
};

// Reads the payloads of "frpc://status" and "frpc://tunnels" (JSON text) into the summary.
class TrayModel {
  public:
    void on_status(const QString& payload_json);
    void on_tunnels(const QString& payload_json);
    TraySummary summary() const;
    static QString text(const TraySummary& s);

  private:
    QString engine_ = "stopped";
    bool recovering_ = false;
    int running_ = 0;
    int wanted_ = 0;
    bool failing_ = false;
};

class Tray final : public QObject {
    Q_OBJECT
  public:
    explicit Tray(const QIcon& icon, QObject* parent = nullptr);

    // Fed with every event the core raises; the others are ignored.
    void on_event(const QString& name, const QString& payload_json);

  Q_SIGNALS:
    void show_requested();
    void quit_requested();
    void restart_requested();

  private:
    void refresh();

    QIcon base_;
    TrayModel model_;
    QMenu menu_;
    QAction* summary_ = nullptr;
    QSystemTrayIcon icon_;
};

}  // namespace tovra::shell
