#pragma once
// Name lookup and a timed TCP connection, for checks that say where a server is and whether it
// answers. Behind one neutral header; each OS has its own backend.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tovra::platform {

// The addresses a host name stands for, as text ("127.0.0.1", "::1"), IPv4 first, without
// repeats. An address given as digits is its own answer. Fails with the resolver's message.
Result<std::vector<std::string>> resolve_host(std::string_view host);

// Opens a TCP connection to address:port and closes it again; answers how long it took. Fails
// with the system's message, or "超时" (no answer within `timeout`).
Result<std::chrono::milliseconds> tcp_probe(const std::string& address, std::uint16_t port,
                                            std::chrono::milliseconds timeout);

}  // namespace tovra::platform
