#pragma once
// One running core per data folder. The host that holds the folder's lock publishes how to reach
// it in an owner-only file in the user's private runtime folder, so a later host on the same
// folder can become a window of it (or say who holds the folder) instead of running a second,
// disconnected copy.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tovra {

struct RunningCore {
    std::uint32_t pid = 0;
    std::string program;  // what the user would call it: "tovra", "tovra-cli --run"
    int port = 0;         // the console's loopback port; 0 when it serves none
    std::string secret;   // the console's secret; empty when it serves none
    std::string data_dir;
};

// Where the record of the core running on `data_dir` lives.
Result<std::filesystem::path> running_core_file(const std::filesystem::path& data_dir);

// The record of a live core on the folder, or nothing: no record, one that cannot be read, one
// for another folder, or one whose process has ended (a host that died left it behind).
std::optional<RunningCore> find_running_core(const std::filesystem::path& data_dir);

// "tovra-cli --run (pid 123)": who holds the folder, for a message in either language.
std::string describe(const RunningCore& core);

// Runs a command on that core through its console: the answer's value as JSON text, or its error
// text. `wait` bounds the exchange.
Result<std::string> invoke_running_core(const RunningCore& core, const std::string& cmd,
                                        const std::string& args_json = "{}",
                                        std::chrono::seconds wait = std::chrono::seconds{20});

// The address of a window of that core, with a fresh one-time ticket of its console's.
Result<std::string> running_core_window_url(const RunningCore& core);

// The published record; removed when this goes.
class PublishedCore {
  public:
    // Writes the record (this process's pid) owner-only, replacing a stale one.
    static Result<PublishedCore> publish(const std::filesystem::path& data_dir, RunningCore core);
    PublishedCore(PublishedCore&& other) noexcept;
    PublishedCore& operator=(PublishedCore&&) = delete;
    PublishedCore(const PublishedCore&) = delete;
    ~PublishedCore();

  private:
    explicit PublishedCore(std::filesystem::path file) : file_(std::move(file)) {}
    std::filesystem::path file_;
};

}  // namespace tovra
