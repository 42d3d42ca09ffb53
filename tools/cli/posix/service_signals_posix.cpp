#include <signal.h>

#include <cerrno>

#include "service_signals.hpp"

namespace tovra::cli {

namespace {

sigset_t service_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

// The signals stay blocked in every thread and are taken synchronously by sigwait, so no
// handler runs at an arbitrary point of the engine's work.
ServiceSignals::ServiceSignals() {
    sigset_t set = service_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ServiceSignals::~ServiceSignals() = default;

ServiceRequest ServiceSignals::wait() {
    sigset_t set = service_set();
    while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        return sig == SIGHUP ? ServiceRequest::Reload : ServiceRequest::Stop;
    }
}

}  // namespace tovra::cli
