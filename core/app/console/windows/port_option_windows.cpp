#include <winsock2.h>

#include "app/console/port_option.hpp"

namespace tovra {

// Windows lets another socket with SO_REUSEADDR take over a bound port; the exclusive option
// refuses every other bind of it.
void exclusive_port(std::intptr_t sock) {
    BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace tovra
