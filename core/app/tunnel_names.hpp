#pragma once
// A tunnel's name is only a name: shown in lists, written into frpc's configuration and read back
// from frpc's log lines. One with a line break or another control character would read as more
// than one line (or none) in every one of those places, so it is refused wherever a name comes in.
#include "base/result.hpp"
#include "config/client_config.hpp"

namespace tovra {

// The first tunnel whose name holds a line break or a control character, as the user reads it.
Status check_tunnel_names(const ClientConfig& config);

}  // namespace tovra
