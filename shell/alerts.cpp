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
QString q(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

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
    const Language language = language_ ? language_() : Language::Chinese;
    const auto say = [language](HostText key) { return q(host_text(key, language)); };
    QMessageBox box(QMessageBox::Question, say(HostText::QuitTitle),
                    say(HostText::QuitQuestion).replace("{n}", QString::number(running_)),
                    QMessageBox::NoButton, nullptr);
    // Alt+Q for the keyboard (and for tests driving the dialog from outside).
    QPushButton* quit = box.addButton(say(HostText::QuitConfirm), QMessageBox::DestructiveRole);
    QPushButton* stay = box.addButton(say(HostText::QuitCancel), QMessageBox::RejectRole);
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
    const Language language = language_ ? language_() : Language::Chinese;
    show_message(q(host_text(HostText::CloseNoticeTitle, language)),
                 q(host_text(HostText::CloseNoticeBody, language)));
}

void DesktopAlerts::show_message(const QString& title, const QString& body) {
    trace(title, body);
    if (!send_desktop_notification(title, body)) tray_.show_message(title, body);
}

}  // namespace tovra::shell
