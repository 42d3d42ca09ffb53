#include <poll.h>

#include <vector>

#include "app/console/socket_wait.hpp"

namespace tovra {

int wait_for_input(SocketWait* sockets, std::size_t n, int timeout_ms) {
    std::vector<pollfd> fds(n);
    for (std::size_t i = 0; i < n; ++i) fds[i] = {static_cast<int>(sockets[i].sock), POLLIN, 0};
    const int ready = ::poll(fds.data(), static_cast<nfds_t>(n), timeout_ms);
    for (std::size_t i = 0; i < n; ++i) sockets[i].ready = ready > 0 && fds[i].revents != 0;
    return ready;
}

}  // namespace tovra
