#include "desktop_notify.hpp"

namespace tovra::shell {

// Windows shows the tray's balloon as its notification.
bool send_desktop_notification(const QString&, const QString&) { return false; }

}  // namespace tovra::shell
