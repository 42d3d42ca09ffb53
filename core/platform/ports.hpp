#pragma once
// Loopback TCP ports for the programs this app starts, behind one neutral header.
#include <cstdint>
#include <optional>

namespace tovra::platform {

// Whether a listener could take 127.0.0.1:port right now, bound the way frpc binds its own
// (so a port held only by connections winding down still counts as free). Port 0 is never free.
bool loopback_port_free(std::uint16_t port);

// A port the system hands out on 127.0.0.1 at this moment, released again before the answer;
// none when the system has none to give.
std::optional<std::uint16_t> free_loopback_port();

}  // namespace tovra::platform
