#pragma once
#include <optional>
#include <string>

namespace tovra::cli {

// `tovra-cli --run`: the headless service. Starts the saved tunnels that are on, writes frpc's
// lines and the state changes to standard error as plain text, reloads the configuration on a
// reload request and stops frpc and ends with 0 on a stop request. Returns the exit code.
// With `serve_console` it also serves the full window on a loopback port: `console`
// ("127.0.0.1:PORT", PORT 0 for any free one) when given, whose address, secret included, is then
// written to standard error; any free port otherwise. Either way a desktop host started on the same
// data folder finds it through the published record (running_core.hpp) and becomes its window.
int run_service(const std::optional<std::string>& console, bool serve_console);

}  // namespace tovra::cli
