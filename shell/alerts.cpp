#include "alerts.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>

#include "desktop_notify.hpp"
#include "tray.hpp"
#include "window_process.hpp"

namespace tovra::shell {

namespace {

constexpr const char* kClosedToTrayKey = "tray/closeNoticeShown";

QString q(const std::string& s) { return QString::fromStdString(s); }

// Tests cannot read a notification back from the desktop: TOVRA_ALERT_TRACE names a file that
// gets each one shown, as "title | body" lines.
void trace(const QString& title, const QString& body) {
    static const QString path = qEnvironmentVariable("TOVRA_ALERT_TRACE");
    if (path.isEmpty()) return;
    QFile file(path);
    if (file.open(QIODevice::Append | QIODevice::Text))
        file.write((title + " | " + body + "\n").toUtf8());
}

}  // namespace

DesktopAlerts::DesktopAlerts(TunnelAlerts& alerts, WindowProcess& window, Tray& tray,
                             QObject* parent)
    : QObject(parent), alerts_(alerts), tray_(tray) {
    connect(&window, &WindowProcess::closed_by_user, this, &DesktopAlerts::window_closed);
    // From an engine thread or the alerts' timer: queued to the application object, which
    // outlives this one, and shown on the GUI thread only while this still lives.
    QPointer<DesktopAlerts> self(this);
    alerts_.set_display([self](const TunnelAlert& a) {
        const QString title = q(a.title);
        const QString body = q(a.body);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, title, body] {
                if (self) self->show_message(title, body);
            },
            Qt::QueuedConnection);
    });
}

DesktopAlerts::~DesktopAlerts() { alerts_.set_display(nullptr); }

void DesktopAlerts::on_status(const QString& payload_json) {
    const QJsonObject o = QJsonDocument::fromJson(payload_json.toUtf8()).object();
    const QJsonValue sum = o.value("summary");
    if (sum.isObject()) running_ = sum.toObject().value("running").toInt();
}

bool DesktopAlerts::confirm_quit() {
    if (running_ <= 0) return true;
    QMessageBox box(
        QMessageBox::Question, "退出 TOVRA",
        QString("还有 %1 条隧道正在运行，退出后它们都会断开，外部将无法访问。\n确定要退出吗？")
            .arg(running_),
        QMessageBox::NoButton, nullptr);
    // Alt+Q for the keyboard (and for tests driving the dialog from outside).
    QPushButton* quit = box.addButton("退出(&Q)", QMessageBox::DestructiveRole);
    QPushButton* stay = box.addButton("取消", QMessageBox::RejectRole);
    // A stray Enter keeps the tunnels running.
    box.setDefaultButton(stay);
    box.setEscapeButton(stay);
    box.exec();
    return box.clickedButton() == quit;
}

void DesktopAlerts::window_closed() {
    // The first time, say where TOVRA went.
    QSettings settings;
    if (settings.value(kClosedToTrayKey, false).toBool()) return;
    settings.setValue(kClosedToTrayKey, true);
    show_message("TOVRA 仍在运行",
                 "窗口已关闭，隧道继续在后台工作。点击托盘图标可重新打开窗口，在托"
                 "盘菜单中选择「退出」才会结束。");
}

void DesktopAlerts::show_message(const QString& title, const QString& body) {
    trace(title, body);
    if (!send_desktop_notification(title, body)) tray_.show_message(title, body);
}

}  // namespace tovra::shell
