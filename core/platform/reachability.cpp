#include "platform/reachability.hpp"

#include "platform/net.hpp"

namespace tovra::platform {

bool tcp_answers(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    if (host.empty() || port == 0) return false;
    const auto addresses = resolve_host(host);
    if (!addresses) return false;
    for (const auto& address : *addresses)
        if (tcp_probe(address, port, timeout)) return true;
    return false;
}

}  // namespace tovra::platform
