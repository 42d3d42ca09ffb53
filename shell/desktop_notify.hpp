#pragma once
#include <QString>

namespace tovra::shell {

// Asks the desktop's notification service to show a message; false when there is none (the
// caller then uses the tray's balloon).
bool send_desktop_notification(const QString& title, const QString& body);

}  // namespace tovra::shell
