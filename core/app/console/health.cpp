#include "app/console/health.hpp"

#include "base/json_strict.hpp"

namespace tovra {

HealthAnswer health_answer(const TunnelSummary& summary) {
    HealthAnswer out;
    out.status = summary.state == "running" && summary.wanted > 0 ? 200 : 503;
    out.body = json{{"state", summary.state}}.dump();
    return out;
}

}  // namespace tovra
