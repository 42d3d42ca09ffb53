#pragma once
// The notification-area icon: the way back to a hidden window, the only way to quit, and a glance
// at the tunnels (its icon, tooltip and menu follow the engine's events).
#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>

#include "base/language.hpp"

namespace tovra::shell {

// What the tray shows: nothing wanted, all running, some failing, or on the way.
enum class TrayState { Stopped, Running, Failing, Connecting };

struct TraySummary {
    TrayState state = TrayState::Stopped;
    QString text;
    bool operator==(const TraySummary&) const = default;
};

// Draws the summary the core sends with every "frpc://status" payload (JSON text); the page
// draws the same record, so the two never disagree. Worded in the chosen language.
class TrayModel {
  public:
    TrayModel() { reword(); }
    void on_status(const QString& payload_json);
    void set_language(Language language);
    TraySummary summary() const { return summary_; }

  private:
    void reword();

    Language language_ = Language::Chinese;
    std::string state_;
    int running_ = 0;
    int wanted_ = 0;
    bool server_lost_ = false;
    TraySummary summary_;
};

class Tray final : public QObject {
    Q_OBJECT
  public:
    explicit Tray(const QIcon& icon, Language language, QObject* parent = nullptr);

    // Fed with the payload of each status event; redraws only when the summary changes.
    void on_status(const QString& payload_json);
    // A balloon from the icon, where the desktop has no notification service.
    void show_message(const QString& title, const QString& body);
    // Rewords the menu and the tooltip.
    void set_language(Language language);

  Q_SIGNALS:
    void show_requested();
    void quit_requested();
    void restart_requested();

  private:
    void refresh();
    static void trace(const QString& text);

    QIcon base_;
    TrayModel model_;
    TraySummary shown_;
    QMenu menu_;
    QAction* summary_ = nullptr;
    QAction* restart_ = nullptr;
    QAction* show_ = nullptr;
    QAction* quit_ = nullptr;
    QSystemTrayIcon icon_;
};

}  // namespace tovra::shell
