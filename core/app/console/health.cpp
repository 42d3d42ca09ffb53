#include "app/console/health.hpp"

#include "base/json_strict.hpp"

namespace tovra {

HealthAnswer health_answer(const TunnelSummary& summary) {
    HealthAnswer out;
    out.status = summary.state == "running" && summary.wanted > 0 ? 200 : 503;
    out.body = json{{"state", summary.state}}.dump();
    return out;
}

bool is_health_check(const std::string& method, const std::string& path) {
    return path == "/healthz" && (method == "GET" || method == "HEAD");
}

}  // namespace tovra
