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
    // frpc's word on one tunnel's start: "[<name>] start proxy success" or "[<name>] start
    // error: <why>". `named` is the tunnel's name as the line's structure gives it.
    enum class Start { None, Success, Error };
    Start start = Start::None;
    std::string named;
    std::string start_error;  // frpc's reason, for Start::Error
};
LineVerdict classify_line(std::string_view line);

}  // namespace tovra
