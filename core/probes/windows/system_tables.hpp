#pragma once
// The system's own tables behind the Windows probes, exposed so the tests under Wine can see what
// the system reported before the shared rules normalise it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovra::probes {

struct SystemSocket {
    std::string protocol;  // "tcp" (listening) or "udp"
    std::string host;      // as the system gives it, before normalisation
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
};

struct SystemAdapterAddress {
    std::string adapter;  // the adapter's friendly name, as the system gives it
    std::string ip;
    bool loopback = false;
};

// Listening TCP sockets and bound UDP sockets with their owning process ids; nullopt when the
// system would not give the TCP tables.
std::optional<std::vector<SystemSocket>> system_listening_sockets();

// Each adapter's IPv4 unicast addresses in the system's order; nullopt when it would not list them.
std::optional<std::vector<SystemAdapterAddress>> system_adapter_addresses();

}  // namespace tovra::probes
