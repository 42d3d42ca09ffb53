#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include "desktop_notify.hpp"

namespace tovra::shell {

// The freedesktop notification service on the session bus (GNOME, KDE, dunst, …).
bool send_desktop_notification(const QString& title, const QString& body) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                       "/org/freedesktop/Notifications",
                                                       "org.freedesktop.Notifications", "Notify");
    // The body is shown as text: markup a server would read in it is escaped.
    const QString plain = body.toHtmlEscaped();
    call << QString("TOVRA") << 0u << QString("tovra") << title << plain << QStringList()
         << QVariantMap{{"desktop-entry", QString("tovra")}} << -1;
    const QDBusMessage reply = bus.call(call, QDBus::Block, 3000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace tovra::shell
