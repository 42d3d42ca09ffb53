#include "bridge.hpp"

#include <QDesktopServices>
#include <QSysInfo>
#include <QUrl>
#include <QWebEnginePage>

#include "app/command_executor.hpp"
#include "app/command_table.hpp"
#include "app_scheme.hpp"
#include "gui_host.hpp"
#include "main_window.hpp"

namespace tovra::shell {

Bridge::Bridge(CommandExecutor& executor, MainWindow& window, QWebEnginePage& page,
               GuiEventSink& events)
    : executor_(executor), window_(window), page_(&page), events_(events) {
    flush_timer_.setSingleShot(true);
    connect(&flush_timer_, &QTimer::timeout, this, [this] { flush_events(); });
}

void Bridge::invoke(int id, const QString& name, const QString& argsJson) {
    // The page never leaves the app's scheme; this guards the bridge should that ever change.
    if (page_.isNull() || !is_app_url(page_->url())) {
        Q_EMIT answered(id, false, QString::fromStdString(error_answer("命令来源不受信任").json),
                        QString());
        return;
    }
    // The executor is stopped before the bridge goes away, so the pointer outlives every answer.
    executor_.submit(name.toStdString(), argsJson.toStdString(), [this, id](Answer answer) {
        // On the worker thread: queue the answer to the GUI thread, where the channel lives.
        QMetaObject::invokeMethod(
            this,
            [this, id, ok = answer.ok, json = QString::fromStdString(answer.json),
             cause = QString::fromStdString(answer.cause)] {
                Q_EMIT answered(id, ok, json, cause);
            },
            Qt::QueuedConnection);
    });
}

void Bridge::minimize() { window_.minimize(); }
void Bridge::toggleMaximize() { window_.toggle_maximize(); }
void Bridge::close() { window_.close(); }
void Bridge::startDrag() { window_.start_drag(); }

void Bridge::openUrl(const QString& url) {
    // Only the addresses a browser, mail or phone program handles; never a local file or program.
    const QUrl target(url, QUrl::StrictMode);
    if (target.isValid() && is_external_url(target)) QDesktopServices::openUrl(target);
}

QString Bridge::osType() const {
    const QString product = QSysInfo::productType();
    if (product == "windows") return "windows";
    if (product == "macos" || product == "osx") return "macos";
    return "linux";
}

void Bridge::events_waiting() {
    if (!flush_timer_.isActive()) flush_timer_.start(kBatchIntervalMs);
}

void Bridge::deliver_event(const QString& name, const QString& payload_json) {
    events_.emit(name.toStdString(), payload_json.toStdString());
}

void Bridge::eventsDelivered() {
    awaiting_delivery_ = false;
    // Whatever arrived meanwhile goes out now; the page has just drawn a frame.
    flush_events();
}

void Bridge::flush_events() {
    if (awaiting_delivery_ && sent_.isValid() && sent_.elapsed() < kDeliveryTimeoutMs) {
        flush_timer_.start(static_cast<int>(kDeliveryTimeoutMs - sent_.elapsed()));
        return;
    }
    flush_timer_.stop();
    const auto batch = events_.take();
    if (batch.empty()) return;
    std::string text = "[";
    for (const auto& e : batch) {
        if (text.size() > 1) text += ',';
        text += "[\"";
        text += e.name;  // event names are plain ASCII
        text += "\",";
        text += e.payload_json;
        text += ']';
    }
    text += ']';
    awaiting_delivery_ = true;
    sent_.start();
    Q_EMIT eventsEmitted(QString::fromStdString(text));
    for (const auto& e : batch)
        Q_EMIT eventEmitted(QString::fromStdString(e.name), QString::fromStdString(e.payload_json));
}

}  // namespace tovra::shell
