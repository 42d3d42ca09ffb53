#pragma once
// GET /healthz: whether the tunnels run, for a monitor or a service manager that holds no
// secret. It says nothing but the summary state.
#include <string>

#include "frpc/engine_status.hpp"

namespace tovra {

struct HealthAnswer {
    int status = 503;  // 200 while every tunnel that is on runs; 503 otherwise
    std::string body;  // {"state": <the summary's state>}
};

// Nothing switched on is not healthy either: a service that exposes nothing is what a watchdog
// is there to notice.
HealthAnswer health_answer(const TunnelSummary& summary);

}  // namespace tovra
