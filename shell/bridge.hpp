#pragma once
// The object the page reaches through the web channel. Wire names (methods, signals, the
// property) are the ones the front-end's web channel transport calls, hence camelCase here.
//
// Commands: invoke(id, name, argsJson) queues the command on the executor; answered(id, ok, json)
// carries its answer later. Answers and event payloads stay JSON text all the way to the page,
// so records keep the exact key order the core wrote (a QJsonObject would sort the keys).
#include <QObject>
#include <QPointer>
#include <QString>

class QWebEnginePage;

namespace tovra::shell {

class CommandExecutor;
class MainWindow;

class Bridge final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString osType READ osType CONSTANT)
public:
    Bridge(CommandExecutor& executor, MainWindow& window, QWebEnginePage& page);

    Q_INVOKABLE void invoke(int id, const QString& name, const QString& argsJson);
    Q_INVOKABLE void minimize();
    Q_INVOKABLE void toggleMaximize();
    Q_INVOKABLE void close();
    Q_INVOKABLE void startDrag();
    Q_INVOKABLE void openUrl(const QString& url);
    QString osType() const;

    // Called on the GUI thread only.
    void deliver_event(const QString& name, const QString& payload_json);

Q_SIGNALS:
    void answered(int id, bool ok, const QString& json);
    void eventEmitted(const QString& name, const QString& payloadJson);

private:
    CommandExecutor& executor_;
    MainWindow& window_;
    QPointer<QWebEnginePage> page_;
};

}  // namespace tovra::shell
