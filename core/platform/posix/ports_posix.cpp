#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ports.hpp"

namespace tovra::platform {
namespace {

// Binds a fresh socket to 127.0.0.1:port; the socket, or -1 when the bind is refused.
int bind_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Go's listeners set this on POSIX: a port left in TIME_WAIT by the last run is not taken.
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // A listener, not just a bound socket: only listening sockets conflict with one another.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool loopback_port_free(std::uint16_t port) {
    if (port == 0) return false;
    const int fd = bind_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::optional<std::uint16_t> free_loopback_port() {
    const int fd = bind_loopback(0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    if (!named || addr.sin_port == 0) return std::nullopt;
    return ntohs(addr.sin_port);
}

}  // namespace tovra::platform
