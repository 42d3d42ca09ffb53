#pragma once
// The "ota-progress" record and the download meter that decides when a progress event is due.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_strict.hpp"

namespace tovra::updater {

struct OtaProgress {
    std::string stage;  // "download", "verify" or "install"
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    std::uint32_t percent = 0;
    std::string message;
};

ordered_json to_json(const OtaProgress& progress);

// Percentages of one download. An event is due only when the percentage moved and is even or
// above 98, which keeps a download to about fifty events.
class DownloadMeter {
  public:
    // file_size 0 means unknown; the meter then counts against 1 byte.
    explicit DownloadMeter(std::uint64_t file_size) : total_(file_size == 0 ? 1 : file_size) {}

    std::uint64_t total() const { return total_; }
    std::uint64_t received() const { return received_; }

    // Adds one piece; returns the event to send, if one is due.
    std::optional<OtaProgress> add(std::uint64_t piece_size);

    static std::uint32_t percentage(std::uint64_t received, std::uint64_t total);

  private:
    std::uint64_t total_;
    std::uint64_t received_ = 0;
    std::uint32_t last_sent_ = 0;
};

}  // namespace tovra::updater
