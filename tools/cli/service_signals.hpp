#pragma once
// What the service manager asks of the headless run: reload the configuration, or stop.
// Implemented per OS (POSIX signals; console control events on Windows).

namespace tovra::cli {

enum class ServiceRequest { Reload, Stop };

class ServiceSignals {
  public:
    // Must be called before any thread is started, so every thread leaves the requests to wait().
    ServiceSignals();
    ~ServiceSignals();
    ServiceSignals(const ServiceSignals&) = delete;
    ServiceSignals& operator=(const ServiceSignals&) = delete;

    // Blocks until the next request.
    ServiceRequest wait();
};

}  // namespace tovra::cli
