/*
 * Turns download byte counts into progress events and writes them as JSON.
 */
#include "updater/progress.hpp"

#include <algorithm>
#include <cmath>

namespace tovra::updater {

ordered_json to_json(const OtaProgress& p) {
    ordered_json j;
    j["stage"] = p.stage;
    j["downloaded"] = p.downloaded;
    j["total"] = p.total;
    j["percent"] = p.percent;
    j["message"] = p.message;
    return j;
}

std::uint32_t DownloadMeter::percentage(std::uint64_t received, std::uint64_t total) {
    // Capping received at total holds the ratio to 1; total must not be 0, which the constructor
    // prevents.
    double ratio = static_cast<double>(std::min(received, total)) / static_cast<double>(total);
    double p = std::floor(ratio * 100.0);
    if (p < 0) return 0;
    if (p > 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(p);
}

std::optional<OtaProgress> DownloadMeter::add(std::uint64_t piece_size) {
    received_ += piece_size;
    std::uint32_t p = percentage(received_, total_);
    // From 2%, reaching 3% sends nothing and 4% does. With an unknown size the first non-empty
    // piece already gives 100, so only one event goes out.
    if (p == last_sent_ || (p % 2 != 0 && p <= 98)) return std::nullopt;
    last_sent_ = p;
    // The percent field stops at 99 even when the message says 100%.
    return OtaProgress{"download", received_, total_, std::min<std::uint32_t>(p, 99),
                       "下载中 " + std::to_string(p) + "%"};
}

}  // namespace tovra::updater
