#pragma once
// Loopback sockets for tests (POSIX): a listener on a port the kernel picks or a given one, and
// a port that nothing listens on. Tests never use fixed ports: other programs share the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tovra::testing {

// A socket listening on 127.0.0.1:port (0: a free port the kernel picks), or -1 when the port
// cannot be had; `bound` receives the port. The caller owns the descriptor.
inline int listen_loopback(std::uint16_t port, int backlog, std::uint16_t& bound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A given port may still hold connections of an earlier listener in TIME_WAIT.
    const int one = 1;
    if (port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    bound = ntohs(addr.sin_port);
    return fd;
}

// A listening loopback socket for the life of the object. Nobody needs to accept from it: the
// kernel completes the handshake, which is all a login or a port check needs.
class LoopbackListener {
  public:
    explicit LoopbackListener(std::uint16_t port = 0, int backlog = 64)
        : fd_(listen_loopback(port, backlog, port_)) {}
    ~LoopbackListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_ = 0;
    int fd_ = -1;
};

// A loopback port that nothing listens on (taken from the kernel, then released).
inline std::uint16_t closed_port() {
    const LoopbackListener probe;
    return probe.port();
}

}  // namespace tovra::testing
