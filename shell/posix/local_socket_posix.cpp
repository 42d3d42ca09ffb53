#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "local_socket.hpp"

namespace tovra::shell {
namespace {

QString system_text(int error) {
    return QString::fromStdString(std::generic_category().message(error));
}

// The address of a socket file; false when the path does not fit.
bool address_of(const QString& name, sockaddr_un& addr) {
    const QByteArray path = name.toLocal8Bit();
    if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof addr.sun_path)
        return false;
    addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    return true;
}

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (events | POLLERR | POLLHUP)) != 0;
}

}  // namespace

QString local_socket_name(const QString& private_dir, const QString& key) {
    return private_dir + "/" + key;
}

struct LocalListener::State {
    int fd = -1;
    QByteArray path;
    std::unique_ptr<QSocketNotifier> notifier;
};

LocalListener::LocalListener(QObject* parent)
    : QObject(parent), state_(std::make_unique<State>()) {}

LocalListener::~LocalListener() {
    if (state_->fd < 0) return;
    state_->notifier.reset();
    ::close(state_->fd);
    // A later copy then finds no name to knock on, rather than a dead one.
    ::unlink(state_->path.constData());
}

QString LocalListener::listen(const QString& name) {
    sockaddr_un addr{};
    if (!address_of(name, addr)) return "the socket path is too long";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return system_text(errno);
    auto bound = [&] {
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    };
    if (!bound()) {
        int error = errno;
        if (error == EADDRINUSE) {
            // Nobody answered on it, so the file is a crashed copy's remains.
            ::unlink(addr.sun_path);
            error = bound() ? 0 : errno;
        }
        if (error != 0) {
            ::close(fd);
            return system_text(error);
        }
    }
    // Only this user may connect. Nobody can connect before listen(), so there is no moment in
    // which the file is open to others.
    if (::chmod(addr.sun_path, S_IRUSR | S_IWUSR) != 0 || ::listen(fd, 8) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(addr.sun_path);
        return system_text(error);
    }
    state_->fd = fd;
    state_->path = QByteArray(addr.sun_path);
    state_->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(state_->notifier.get(), &QSocketNotifier::activated, this, [this] {
        for (;;) {
            const int peer = ::accept4(state_->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) break;
            // Any hand-over shows the window; the message itself carries nothing we use.
            ::close(peer);
            Q_EMIT peer_connected();
        }
    });
    return {};
}

struct LocalLink::State {
    int fd = -1;
};

LocalLink::LocalLink() : state_(std::make_unique<State>()) {}

LocalLink::~LocalLink() {
    if (state_->fd >= 0) ::close(state_->fd);
}

bool LocalLink::connect(const QString& name, int timeout_ms) {
    sockaddr_un addr{};
    if (!address_of(name, addr)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    state_->fd = fd;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    // A full backlog makes the caller wait for room rather than fail at once.
    if (errno != EAGAIN && errno != EINPROGRESS) return false;
    if (!wait_for(fd, POLLOUT, timeout_ms)) return false;
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool LocalLink::peer_is_current_user() const {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(state_->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

void LocalLink::send(const QByteArray& message, int timeout_ms) {
    qsizetype sent = 0;
    while (sent < message.size()) {
        const ssize_t n = ::send(state_->fd, message.constData() + sent,
                                 static_cast<std::size_t>(message.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN && wait_for(state_->fd, POLLOUT, timeout_ms)) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace tovra::shell
