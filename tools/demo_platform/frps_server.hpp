#pragma once
// A real frps run by the demo platform: configured from the platform's own options, bound to
// loopback only, asking the platform through its server-plugin hook before it accepts a proxy,
// and tied to the platform's lifetime.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace tovra::demo {

struct FrpsSettings {
    std::filesystem::path program;
    std::string host;  // a loopback IP literal: frps binds its control and proxy ports there
    std::uint16_t bind_port = 0;
    std::string token;  // frps's auth.token; empty accepts frpc's empty token only
    std::uint16_t allow_first = 0;
    std::uint16_t allow_last = 0;
    std::uint16_t vhost_http_port = 0;  // 0: no HTTP virtual hosts
    // Where the platform answers frps's NewProxy question: http://host:plugin_port + plugin_path.
    std::uint16_t plugin_port = 0;
    std::string plugin_path;
};

// The text of frps.toml for these settings.
std::string render_frps_toml(const FrpsSettings& settings);

class FrpsServer {
  public:
    // Writes frps.toml into a private folder, starts frps and waits until it accepts logins; the
    // error names what went wrong (and frps's last words when it ended early).
    static Result<std::unique_ptr<FrpsServer>> start(const FrpsSettings& settings);
    virtual ~FrpsServer() = default;

    // Process id while frps runs, 0 while it is stopped.
    virtual std::uint32_t pid() const = 0;
    // Ends frps (as a crashed or stopped server would) and waits for it; nothing if not running.
    virtual void stop() = 0;
    // Starts frps again with the same configuration after a stop.
    virtual Status resume() = 0;
};

}  // namespace tovra::demo
