#pragma once
// Waiting on many sockets at once, per OS.
#include <cstddef>
#include <cstdint>

namespace tovra {

struct SocketWait {
    std::intptr_t sock;  // the OS's socket handle
    bool ready = false;  // set: input, an end or an error is waiting on it
};

// Waits up to `timeout_ms` for any of `n` sockets; the number ready, or -1 on failure.
int wait_for_input(SocketWait* sockets, std::size_t n, int timeout_ms);

}  // namespace tovra
