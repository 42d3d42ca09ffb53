#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/reachability.hpp"

namespace tovra::platform {
namespace {

struct AddrInfoFree {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// A non-blocking connect, so an address that drops the handshake costs the time-out, not the
// system's minutes of retransmissions.
bool connects(const addrinfo& addr, std::chrono::milliseconds timeout) {
    const int fd =
        ::socket(addr.ai_family, addr.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, addr.ai_protocol);
    if (fd < 0) return false;
    bool ok = ::connect(fd, addr.ai_addr, addr.ai_addrlen) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        ok = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool tcp_answers(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    if (host.empty() || port == 0) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next)
        if (connects(*a, timeout)) return true;
    return false;
}

}  // namespace tovra::platform
