#include <sys/socket.h>

#include "app/console/port_option.hpp"

namespace tovra {

// SO_REUSEADDR alone lets a restart bind while old connections linger in TIME_WAIT, but never
// lets a second socket bind a port that is listening.
void exclusive_port(std::intptr_t sock) {
    int yes = 1;
    ::setsockopt(static_cast<int>(sock), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace tovra
