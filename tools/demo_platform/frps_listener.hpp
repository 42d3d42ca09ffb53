#pragma once
// Accepts TCP connections where frps would listen and keeps each open, reading and discarding,
// until the peer closes it: enough for a stand-in frpc to "log in".
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace tovra::demo {

class FrpsListener {
  public:
    static Result<std::unique_ptr<FrpsListener>> open(const std::string& host, std::uint16_t port);
    virtual ~FrpsListener() = default;
    virtual std::uint16_t port() const = 0;
    virtual void stop() = 0;
};

}  // namespace tovra::demo
