#include "bridge.hpp"

#include <QDesktopServices>
#include <QSysInfo>
#include <QUrl>
#include <QWebEnginePage>

#include "app/command_table.hpp"
#include "app_scheme.hpp"
#include "command_executor.hpp"
#include "main_window.hpp"

namespace tovra::shell {

Bridge::Bridge(CommandExecutor& executor, MainWindow& window, QWebEnginePage& page)
    : executor_(executor), window_(window), page_(&page) {}

void Bridge::invoke(int id, const QString& name, const QString& argsJson) {
    // The page never leaves the app's scheme; this guards the bridge should that ever change.
    if (page_.isNull() || !is_app_url(page_->url())) {
        Q_EMIT answered(id, false, QString::fromStdString(error_answer("命令来源不受信任").json));
        return;
    }
    // The executor is stopped before the bridge goes away, so the pointer outlives every answer.
    executor_.submit(name.toStdString(), argsJson.toStdString(), [this, id](Answer answer) {
        // On the worker thread: queue the answer to the GUI thread, where the channel lives.
        QMetaObject::invokeMethod(
            this,
            [this, id, ok = answer.ok, json = QString::fromStdString(answer.json)] {
                Q_EMIT answered(id, ok, json);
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

void Bridge::deliver_event(const QString& name, const QString& payload_json) {
    Q_EMIT eventEmitted(name, payload_json);
}

}  // namespace tovra::shell
