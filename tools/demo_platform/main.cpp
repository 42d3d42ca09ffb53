// tovra-demo-platform: the management platform's HTTP contract on loopback, for the demo run and
// the end-to-end tests. Options are listed in README.md.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "demo_platform.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = tovra::demo::parse_arguments(args);
    if (!options) {
        std::fprintf(
            stderr,
            "tovra-demo-platform: %s\n"
            "usage: tovra-demo-platform [--listen 127.0.0.1:PORT] [--frps-port PORT]\n"
            "       [--data FILE] [--files DIR] [--state DIR] [--token T] [--port-range A-B]\n"
            "       [--frps-bin PATH [--frps-token T] [--vhost-http-port PORT]]\n",
            options.error().c_str());
        return 2;
    }
    // Block the stop signals before any thread starts, so only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // With a real frps: SIGUSR1 stops it as a lost server would, SIGUSR2 starts it again.
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto platform = tovra::demo::Platform::start(*options);
    if (!platform) {
        std::fprintf(stderr, "tovra-demo-platform: %s\n", platform.error().c_str());
        return 1;
    }
    // Tests read this line to learn the ports when they ask for any free one.
    std::printf("tovra-demo-platform listening on %s (frps port %u)\n",
                (*platform)->base_url().c_str(), static_cast<unsigned>((*platform)->frps_port()));
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stop_signals, &sig) == 0) {
        if (sig == SIGUSR1) {
            (*platform)->stop_frps();
        } else if (sig == SIGUSR2) {
            if (auto st = (*platform)->resume_frps(); !st)
                std::fprintf(stderr, "tovra-demo-platform: %s\n", st.error().c_str());
        } else {
            break;
        }
    }
    (*platform)->stop();
    return 0;
}
