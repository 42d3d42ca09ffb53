#pragma once
// The desktop app's window as a process of its own (tovra-window beside this program). It is
// started when the window is asked for and ends when the user closes it, so the web engine's
// memory goes back to the system while the app sits in the tray. The console's address, with its
// secret, goes over the child's standard input, never its command line; later lines are the
// operations the page's caption buttons asked of the console.
#include <QObject>
#include <QProcess>
#include <QString>
#include <functional>

namespace tovra::shell {

class WindowProcess final : public QObject {
    Q_OBJECT
  public:
    // `event` gets what the window reports for the page (a save that ended), as an event name
    // and its payload's JSON text.
    using Event = std::function<void(const QString& name, const QString& payload_json)>;
    // `url` gives the console's address for each window started: its ticket opens one page once.
    using Url = std::function<QString()>;
    WindowProcess(QString program, Url url, Event event, QObject* parent = nullptr);
    ~WindowProcess() override;

    // Brings the window up: starts the process, or raises its window when it runs.
    void show();
    // One of the page's caption operations; dropped when no window is open.
    void apply(const QString& op);
    // Ends the window with the app: asks it to close, then stops it if it does not.
    void end();
    bool running() const { return process_.state() != QProcess::NotRunning; }

  Q_SIGNALS:
    // The window ended without the app asking (the user closed it to the tray).
    void closed_by_user();

  private:
    void read_reports();

    QString program_;
    Url url_;
    Event event_;
    QProcess process_;
    bool ending_ = false;
};

}  // namespace tovra::shell
