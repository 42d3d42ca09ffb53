#pragma once
// The object the page reaches through the web channel. Wire names (methods, signals, the
// property) are the ones the front-end's web channel transport calls, hence camelCase here.
//
// Commands: invoke(id, name, argsJson) queues the command on the executor; answered(id, ok, json,
// cause) carries its answer later. Events travel in batches: eventsEmitted(batchJson) carries
// [[name, payload], ...], and the next batch waits until the page has called eventsDelivered()
// (after drawing the last one), so a page that falls behind costs bounded memory in the batch,
// never a queue in the channel in front of the answers. Answers and event payloads stay JSON text
// all the way to the page, so records keep the exact key order the core wrote (a QJsonObject would
// sort the keys).
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QWebEnginePage;

namespace tovra {
class CommandExecutor;
}

namespace tovra::shell {

class GuiEventSink;
class MainWindow;

class Bridge final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString osType READ osType CONSTANT)
  public:
    Bridge(CommandExecutor& executor, MainWindow& window, QWebEnginePage& page,
           GuiEventSink& events);

    Q_INVOKABLE void invoke(int id, const QString& name, const QString& argsJson);
    Q_INVOKABLE void minimize();
    Q_INVOKABLE void toggleMaximize();
    Q_INVOKABLE void close();
    Q_INVOKABLE void startDrag();
    Q_INVOKABLE void openUrl(const QString& url);
    Q_INVOKABLE void eventsDelivered();
    QString osType() const;

    // On the GUI thread: events wait in the sink; a batch goes out within one interval.
    void events_waiting();
    // An event of the shell itself (the tray's), sent to the page with the core's.
    void deliver_event(const QString& name, const QString& payload_json);

    static constexpr int kBatchIntervalMs = 50;
    // A page that never confirms (reloading, or hidden so it draws no frames) gets the next batch
    // after this long anyway; the batch is bounded, so this cannot pile up.
    static constexpr int kDeliveryTimeoutMs = 1000;

  Q_SIGNALS:
    // cause: the error's cause code, empty for an answer or an error without one.
    void answered(int id, bool ok, const QString& json, const QString& cause);
    void eventsEmitted(const QString& batchJson);
    // Each event of a batch as it goes out, for the shell's own listeners (the tray).
    void eventEmitted(const QString& name, const QString& payloadJson);

  private:
    void flush_events();

    CommandExecutor& executor_;
    MainWindow& window_;
    QPointer<QWebEnginePage> page_;
    GuiEventSink& events_;
    QTimer flush_timer_;
    bool awaiting_delivery_ = false;
    QElapsedTimer sent_;
};

}  // namespace tovra::shell
