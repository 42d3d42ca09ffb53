#pragma once
#include <optional>
#include <string>

namespace tovra::cli {

// `tovra-cli --run`: the headless service. Starts the saved tunnels that are on, writes frpc's
// lines and the state changes to standard error as plain text, reloads the configuration on a
// reload request and stops frpc and ends with 0 on a stop request. Returns the exit code.
// With `console` ("127.0.0.1:PORT", PORT 0 for any free one) it also serves the full window on
// that loopback port and writes its address, secret included, to standard error.
int run_service(const std::optional<std::string>& console);

}  // namespace tovra::cli
