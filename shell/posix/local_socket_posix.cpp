/*
 * Checks a socket peer's user id, as reported by the kernel, and builds socket paths.
 */
#include <sys/socket.h>
#include <unistd.h>

#include "local_socket.hpp"

namespace tovra::shell {

bool local_peer_is_current_user(qintptr descriptor) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    // A failed query counts as a different user.
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::geteuid();
}

QString local_socket_name(const QString& private_dir, const QString& key) {
    return private_dir + "/" + key;
}

}  // namespace tovra::shell
