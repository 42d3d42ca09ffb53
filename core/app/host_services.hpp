#pragma once
#include <string>

#include "base/result.hpp"

namespace tovra {

// What the core needs from whoever hosts it (the Qt shell, the CLI host, a test). Calls may come
// from the command thread or an engine thread; the host marshals them to its own GUI thread.
class HostServices {
  public:
    virtual ~HostServices() = default;
    // Opens a folder or URL with the desktop's default handler.
    virtual Status open_path(const std::string& target) = 0;
    // Ends the host's event loop and the process with this exit code.
    virtual void request_exit(int code) = 0;
    // The argument the log-on entry starts this host with, so that it can tell a launch at
    // log-on from one by the user; empty for a host that does not care.
    virtual std::string logon_argument() const { return {}; }
};

}  // namespace tovra
