#pragma once
// The socket option that keeps a listening port to one socket, per OS.
#include <cstdint>

namespace tovra {

// Applied to the console's socket before it binds. `sock` is the OS's socket handle.
void exclusive_port(std::intptr_t sock);

}  // namespace tovra
