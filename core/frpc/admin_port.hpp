#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "config/client_config.hpp"

namespace tovra {

// The admin port is this app's own business: when another program already listens on the
// configured one, frpc would exit with "address already in use" at every start, so this run
// takes a free loopback port instead and the note says so. The configured port is kept in
// client-config.json and tried first again at the next start.
struct AdminPortChoice {
    std::uint16_t port = 0;
    std::optional<std::string> note;
};

AdminPortChoice choose_admin_port(std::uint16_t configured);

// The configuration as frpc is to run it, on the admin port chosen for this run.
inline ClientConfig with_admin_port(ClientConfig config, std::uint16_t port) {
    config.web_port = port;
    return config;
}

}  // namespace tovra
