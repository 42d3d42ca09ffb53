#pragma once
// The machine's moments when a lost connection is worth trying again at once: a wake from sleep,
// and a network that appears (a default route, an address). Behind one neutral header; each OS
// has its own sources (logind and a netlink route socket on Linux, the power broadcast and the IP
// Helper's change notifications on Windows).
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovra::platform {

enum class NetworkEvent {
    Resumed,  // the machine woke from sleep
    Changed,  // an address or a default route appeared
};

// Called on a thread of the watch's own (or the system's), possibly several times for one change;
// it must be quick and thread-safe.
using NetworkListener = std::function<void(NetworkEvent)>;

class NetworkWatch {
  public:
    virtual ~NetworkWatch() = default;
    // What could not be watched, one sentence each (no system bus in a container, say); the
    // rest of the watch works without it.
    virtual std::vector<std::string> gaps() const = 0;
};

// Starts watching until the returned watch is destroyed (which waits for a listener call in
// flight). Never fails: what cannot be watched is named in gaps().
std::unique_ptr<NetworkWatch> watch_network(NetworkListener listener);

}  // namespace tovra::platform
