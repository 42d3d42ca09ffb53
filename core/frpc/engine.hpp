#pragma once
// The one frpc engine of the application: starts frpc from a configuration, supervises it, keeps
// its recent log and derives the connection state the front-end shows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/events.hpp"
#include "base/result.hpp"
#include "config/client_config.hpp"
#include "config/store.hpp"
#include "base/json_strict.hpp"
#include "platform/process.hpp"

namespace tovra {

enum class EngineState { Stopped, Starting, Connected, Abnormal };

std::string_view to_string(EngineState state);

// A copy of the engine's state, taken in one piece.
struct EngineStatus {
    EngineState status = EngineState::Stopped;
    std::optional<std::uint32_t> pid;
    std::vector<std::string> logs;  // oldest first
    std::optional<std::string> last_error;
    std::optional<std::string> frpc_path;
};

// {"status", "pid", "logs", "lastError", "frpcPath"} in this order.
ordered_json to_json(const EngineStatus& status);
// The same as compact JSON text (the "frpc://status" payload).
std::string to_json_text(const EngineStatus& status);
// One string as JSON text (the "frpc://log" payload).
std::string json_string_text(std::string_view s);

// What a line of frpc output says about the connection.
struct LineVerdict {
    bool success = false;
    bool failure = false;
};
LineVerdict classify_line(std::string_view line);

// The fixed-capacity ring of recent log lines. Its storage is allocated once, so a full ring
// drops its oldest line without reallocating.
class LogRing {
  public:
    explicit LogRing(std::size_t capacity);
    void push(std::string line);
    void clear();
    std::size_t size() const { return lines_.size(); }
    void copy_to(std::vector<std::string>& out) const;

  private:
    std::size_t capacity_;
    std::size_t oldest_ = 0;
    std::vector<std::string> lines_;
};

struct EngineHooks {
    // Confirms the leases of the enabled tunnels to the platform before frpc starts; its outcome
    // is not the engine's business.
    std::function<void(const ClientConfig&)> bind_leases;
    // Where frpc is; find_frpc_executable() when empty.
    std::function<Result<std::filesystem::path>()> find_executable;
};

// Shared by reference counting between the host, the commands and the engine's own threads (two
// output readers and an exit watcher per run, detached). All state sits behind one lock that is
// never held while waiting for the process, doing file work or emitting events.
class FrpcEngine : public std::enable_shared_from_this<FrpcEngine> {
  public:
    static constexpr std::size_t kLogCapacity = 500;
    static constexpr auto kExitPollInterval = std::chrono::milliseconds(400);

    // `store` is where start saves the configuration and writes frpc.toml beside it.
    explicit FrpcEngine(EventSink& events, EngineHooks hooks = {}, ConfigStore store = {});
    ~FrpcEngine();
    FrpcEngine(const FrpcEngine&) = delete;
    FrpcEngine& operator=(const FrpcEngine&) = delete;

    // Writes the configuration and frpc.toml and launches frpc. Must be called on an engine owned
    // by a shared_ptr (its threads keep it alive).
    Status start(const ClientConfig& config);
    // Kills a running frpc and waits for it; always logs "[control] frpc stopped".
    void stop();
    EngineStatus snapshot() const;
    // Appends one line, updates the state it implies and emits "frpc://log" then "frpc://status".
    void push_log(std::string line);

    // Stops all further event delivery and waits for deliveries in flight, so the host may
    // destroy its sink while engine threads are still draining.
    void close_events();

  private:
    struct Child {
        platform::Process process;
        std::uint64_t run = 0;
    };

    void start_threads(platform::StartedProcess& started, std::uint64_t run);
    void watch_exit(std::uint64_t run);
    void emit(std::string_view name, std::string payload);

    EventSink& events_;
    EngineHooks hooks_;
    ConfigStore store_;
    std::atomic<bool> events_open_{true};
    std::atomic<int> emitting_{0};

    mutable std::mutex mutex_;  // the engine lock; guards everything below
    std::optional<Child> child_;
    std::uint64_t runs_ = 0;
    LogRing logs_{kLogCapacity};
    std::optional<std::string> last_error_;
    std::optional<std::string> frpc_path_;
    std::optional<std::uint32_t> pid_;
    EngineState status_ = EngineState::Stopped;
};

}  // namespace tovra
