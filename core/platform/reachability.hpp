#pragma once
// Whether a TCP server answers: a connection opened and closed at once, nothing sent. Cheap
// enough to ask every fraction of a second while the connection to the server is lost.
#include <chrono>
#include <cstdint>
#include <string>

namespace tovra::platform {

// True when a connection to host:port (a name or an address; every address the name resolves
// to is tried in turn) is accepted within `timeout`. Blocks for at most about the time-out per
// address, plus the name's resolution.
bool tcp_answers(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace tovra::platform
