#pragma once
#include <string>
#include <string_view>

namespace tovra {

// What a line of frpc output says about the connection.
// A failure of the control connection (login, the server lost) concerns the whole engine; one
// that concerns a single connection of one tunnel (a visitor's dial to the local service, a work
// connection) is that tunnel's problem only.
struct LineVerdict {
    bool success = false;
    bool failure = false;
    std::string tunnel;         // the tunnel a per-connection failure belongs to
    std::string local_service;  // the local address that refused the tunnel's connection
};
LineVerdict classify_line(std::string_view line);

}  // namespace tovra
