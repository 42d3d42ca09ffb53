#pragma once
// Why something failed, as a stable code beside the user-facing text: a host or the page decides
// what to offer by the code and never has to read the text.
#include <string>
#include <string_view>
#include <vector>

namespace tovra {

enum class Cause {
    None,
    ConfigInvalid,        // a setting the user has to correct (an empty server address, …)
    ConfigUnreadable,     // the saved configuration file could not be read
    FrpcMissing,          // no frpc program where discovery looks
    FrpcUnsupported,      // the program is not frpc, or a release too old (its -v said so)
    FrpcUnresponsive,     // frpc started but never answered its admin API
    FrpcRunning,          // a start found frpc already running
    LoginRefused,         // frps refused the login (the token)
    ServerUnreachable,    // frps could not be reached or was lost
    PortNotLeased,        // frps refused a tunnel whose port the operator does not lease to us
    PortTaken,            // frps refused a tunnel whose port is in use
    LocalServiceDown,     // a visitor's connection found no local service
    OperatorUnreachable,  // the operator's server did not answer
    TokenRefused,         // the operator's server refused the API token
    Timeout,              // the operator's server did not answer in time
    OperatorRefused,      // the operator's server answered with another error status
    Checksum,             // a downloaded installer did not match its digest
    DownloadCut,          // a download ended before it was complete
};

// The code as it travels ("frpc-missing"); "" for None.
std::string_view cause_code(Cause cause);
// Every code but None, in declaration order.
const std::vector<std::string>& cause_codes();

}  // namespace tovra
