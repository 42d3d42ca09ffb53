#pragma once
// Loopback sockets for tests (POSIX): a listener on a port the kernel picks or a given one, and
// a port that nothing listens on. Tests never use fixed ports: other programs share the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <set>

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

// Where the system's range for the source ports of outgoing connections begins.
inline std::uint16_t first_source_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    if (range >> first && first > 21000 && first <= 65535) return static_cast<std::uint16_t>(first);
    return 32768;
}

// A loopback port that nothing listens on, picked at random below the source-port range and
// never the same twice in a process. Such a port is often handed to frps to listen on later; a
// port the kernel picked could meanwhile become the source port of a connection made by a test
// running beside, and then frps finds it taken.
inline std::uint16_t closed_port() {
    static std::mutex lock;
    static std::set<std::uint16_t> given;
    static std::mt19937 pick{std::random_device{}()};
    const std::lock_guard hold(lock);
    std::uniform_int_distribution<unsigned> within(20000, first_source_port() - 1u);
    for (;;) {
        const auto port = static_cast<std::uint16_t>(within(pick));
        if (given.count(port) != 0) continue;
        if (const LoopbackListener probe(port); !probe.ok()) continue;
        given.insert(port);
        return port;
    }
}

}  // namespace tovra::testing
