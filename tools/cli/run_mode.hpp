#pragma once

namespace tovra::cli {

// `tovra-cli --run`: the headless service. Starts the saved tunnels that are on, writes frpc's
// lines and the state changes to standard error as plain text, reloads the configuration on a
// reload request and stops frpc and ends with 0 on a stop request. Returns the exit code.
int run_service();

}  // namespace tovra::cli
