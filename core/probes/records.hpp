#pragma once
// The probes' replies to the front-end, with their JSON keys in the order the front-end reads.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_strict.hpp"

namespace tovra::probes {

struct ListeningPort {
    std::string protocol;  // "tcp" or "udp"
    std::string local_ip;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::string process;  // display name of the owner

    bool operator==(const ListeningPort&) const = default;
};

// One process with its listening sockets (at least one).
struct ListeningPortGroup {
    std::string name;
    std::uint32_t pid = 0;
    std::vector<ListeningPort> ports;

    bool operator==(const ListeningPortGroup&) const = default;
};

struct LocalAddress {
    std::string ip;
    std::string name;  // adapter display name

    bool operator==(const LocalAddress&) const = default;
};

ordered_json to_json(const ListeningPort& port);
ordered_json to_json(const ListeningPortGroup& group);
ordered_json to_json(const LocalAddress& address);
ordered_json to_json(const std::vector<ListeningPortGroup>& groups);
ordered_json to_json(const std::vector<LocalAddress>& addresses);

}  // namespace tovra::probes
