#include <winsock2.h>

#include <vector>

#include "app/console/socket_wait.hpp"

namespace tovra {

int wait_for_input(SocketWait* sockets, std::size_t n, int timeout_ms) {
    std::vector<WSAPOLLFD> fds(n);
    for (std::size_t i = 0; i < n; ++i)
        fds[i] = {static_cast<SOCKET>(sockets[i].sock), POLLRDNORM, 0};
    const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(n), timeout_ms);
    for (std::size_t i = 0; i < n; ++i) sockets[i].ready = ready > 0 && fds[i].revents != 0;
    return ready == SOCKET_ERROR ? -1 : ready;
}

}  // namespace tovra
