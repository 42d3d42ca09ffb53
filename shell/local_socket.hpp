#pragma once
#include <QString>
#include <QtGlobal>

namespace tovra::shell {

// Whether the process at the other end of a connected local socket (a Unix socket, or a named
// pipe on Windows) runs as the same user as this one. A later copy only hands over to its own
// user's first copy; a listener that someone else put there first is not obeyed.
bool local_peer_is_current_user(qintptr descriptor);

// The local socket's full name for a key: a path inside the user's private folder on POSIX, where
// no other user can create it; a pipe name on Windows, where the peer check above guards it.
QString local_socket_name(const QString& private_dir, const QString& key);

}  // namespace tovra::shell
