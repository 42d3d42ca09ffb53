#pragma once
// The one frpc engine of the application: starts frpc from a configuration, supervises it, keeps
// its recent log and derives the connection state the front-end shows.
//
// Its member functions are spread over files named for what they do:
//   engine.cpp          the state as one record, a line's effect on the state
//   engine_process.cpp  a run's life: checks, frpc.toml, launching, reading, the exit, stop
//   engine_reload.cpp   bringing a running frpc to a changed configuration
//   engine_retry.cpp    restarting frpc after it ended unasked, with back-off
//   engine_poll.cpp     the admin API's per-tunnel report, leases frps refused, local services
//   engine_watch.cpp    watching the server while the connection is lost, logging in anew
// and the parts it is built from have their own: the status record and its JSON
// (engine_status), the tunnels' summary, the log ring, a line's verdict, the admin port, the
// poll's pace and the gate events leave through.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/events.hpp"
#include "base/json_strict.hpp"
#include "base/result.hpp"
#include "cloud/leases.hpp"
#include "config/client_config.hpp"
#include "config/store.hpp"
#include "frpc/admin_api.hpp"
#include "frpc/engine_status.hpp"
#include "frpc/event_gate.hpp"
#include "frpc/line_verdict.hpp"
#include "frpc/log_ring.hpp"
#include "frpc/output_readers.hpp"
#include "frpc/poll_pace.hpp"
#include "frpc/tunnel_summary.hpp"
#include "frpc/version.hpp"
#include "platform/data_lock.hpp"
#include "platform/process.hpp"

namespace tovra {

// The wait before restarting frpc after `attempts` failed starts in a row (1 or more): 2 s,
// doubling, at most 60 s.
std::chrono::seconds retry_delay(std::uint32_t attempts);

// The wait between two looks at a lost server, `lost_for` after the watch began: a quarter of a
// second for two minutes (a restart of frps, a router's reboot), then a second, and after ten
// minutes five (a machine that stays offline; a network change or a resume still acts at once).
std::chrono::milliseconds server_watch_delay(std::chrono::steady_clock::duration lost_for);
// Whether the frps at host:port accepts a TCP connection within two seconds.
bool server_answers_now(const std::string& host, std::uint16_t port);

struct EngineHooks {
    // Confirms the leases of the enabled tunnels to the platform before frpc starts; its outcome
    // is not the engine's business.
    std::function<void(const ClientConfig&)> bind_leases;
    // For a tunnel frps refused as not leased: binds its lease again, and when the platform says
    // the port is gone, leases a new one (changing the configuration, not saving it). Without
    // them, bind_leases is asked again for that tunnel.
    std::function<LeaseBinding(const ClientConfig&, const ProxyRule&)> bind_lease;
    std::function<Result<AllocateWire>(ClientConfig&, std::size_t)> lease_port;
    // Where frpc is, when the configuration names no program of its own;
    // find_frpc_executable() when empty.
    std::function<Result<std::filesystem::path>()> find_executable;
    // The release of the frpc about to start, or why it cannot run; a cached `frpc -v` when
    // empty.
    std::function<Result<FrpcVersion>(const std::filesystem::path&)> frpc_version;
    // Whether something listens on a tunnel's local address ("ip:port") now, so a tunnel whose
    // local service refused a visitor is cleared once it is back. When empty, only a new run
    // clears it.
    std::function<bool(const std::string&)> local_service_up;
    // Whether the frps at host:port accepts a connection now; server_answers_now when empty.
    std::function<bool(const std::string& host, std::uint16_t port)> server_answers;
    // Every frpc release answers its admin API within moments of logging in, and gives up a
    // login it cannot make within its own dial time-out (10 s): a run still starting after this
    // long with no answer is hung and is ended.
    std::chrono::milliseconds admin_answer_bound{20000};
};

// Shared by reference counting between the host, the commands and the engine's own threads (two
// output readers and an exit watcher per run, detached). All state sits behind one lock that is
// never held while waiting for the process, doing file work or emitting events.
class FrpcEngine : public std::enable_shared_from_this<FrpcEngine> {
  public:
    static constexpr std::size_t kLogCapacity = 500;
    // frpc's exit is heard when its output ends; asked for this often besides, in case a process
    // closed its pipes and lives on, or ended while something else held them open.
    static constexpr auto kExitPollInterval = std::chrono::seconds(5);
    // Once the output has ended, the exit follows within moments: asked for this often.
    static constexpr auto kExitAfterOutputInterval = std::chrono::milliseconds(20);
    // A run connected this long counts as stable: the next failure starts the back-off afresh.
    static constexpr auto kStableRun = std::chrono::seconds(60);

    // `store` is where start saves the configuration and writes frpc.toml beside it.
    explicit FrpcEngine(EventSink& events, EngineHooks hooks = {}, ConfigStore store = {});
    ~FrpcEngine();
    FrpcEngine(const FrpcEngine&) = delete;
    FrpcEngine& operator=(const FrpcEngine&) = delete;

    // Writes the configuration and frpc.toml and launches frpc. Must be called on an engine owned
    // by a shared_ptr (its threads keep it alive).
    Status start(const ClientConfig& config);
    // Brings a running frpc to the configuration: when only the tunnel list changed and frpc is
    // connected, frpc reloads frpc.toml and the other tunnels keep their connections; any other
    // change restarts frpc; with no frpc running it is a start.
    Status apply(const ClientConfig& config);
    // Kills a running frpc and waits for it; always logs "[control] frpc stopped". The tunnels
    // are no longer wanted, so no restart follows.
    void stop();
    // Starts a restart that is waiting for its back-off now.
    void retry_now();
    // The machine woke or its network changed: a frpc whose connection to the server is lost,
    // or a restart waiting for its back-off, logs in now. `resumed`: after a sleep, even a
    // connection frpc still counts as up is most likely dead, so frpc logs in anew in any case.
    // Nothing happens while no tunnel is wanted.
    void reconnect_now(bool resumed);
    // frpc runs, or the tunnels are wanted and a restart is planned.
    bool active() const;
    EngineStatus snapshot() const;
    // The summary of the wanted tunnels alone, without copying the log.
    TunnelSummary summary() const;
    // The state of every tunnel of the current run as frpc last reported it; empty while no frpc
    // runs. Changes are announced with contract::kEventTunnels.
    std::vector<TunnelStatus> tunnels() const;
    // Asks frpc's admin API for the tunnels' state at once (a command came, say), instead of
    // after the poll's current wait.
    void poll_soon();
    // Whether a window shows the state: while one does, the admin API is asked every second;
    // while none does, less often as long as nothing changes.
    void set_watched(bool watched);
    bool watched() const;

    // Appends one line, updates the state it implies and emits "frpc://log" then "frpc://status".
    void push_log(std::string line);
    // The same for a line of frpc's output that the output reader has already checked as UTF-8.
    void push_output(std::string line) { push_line(std::move(line), 0, true); }

    // Stops all further event delivery and waits for deliveries in flight (and, for a few
    // seconds at most, for status pollers after a stop), so the host may destroy its sink while
    // engine threads are still draining.
    void close_events();

  private:
    using Clock = std::chrono::steady_clock;

    struct Child {
        platform::Process process;
        std::uint64_t run = 0;
        AdminAccess admin;
        // Output readers of this run still reading; the exit is judged once they are done, so
        // the line that says why frpc ended is in.
        std::shared_ptr<OutputReaders> readers;
    };

    // Checks, claims the data folder, saves and binds; what start and apply share before
    // anything runs. The claim is held by whoever keeps the returned lock.
    Result<std::shared_ptr<platform::DataDirLock>> prepare(const ClientConfig& config);
    // start after prepare.
    Status start_prepared(const ClientConfig& config,
                          std::shared_ptr<platform::DataDirLock> dir_lock);
    // Writes frpc.toml and launches frpc with fresh admin credentials. A restart passes its
    // plan's generation and is dropped when a stop or a start overtook it; it runs under the
    // claim taken by the start it repeats.
    Status launch(const ClientConfig& config, std::optional<std::uint64_t> retry,
                  std::shared_ptr<platform::DataDirLock> dir_lock);
    Status write_toml(const ClientConfig& config);
    // Ends a run that is still starting and has never answered its admin API (see
    // EngineHooks::admin_answer_bound); true when it did.
    bool end_unresponsive(std::uint64_t run, Clock::time_point started);
    // push_log for a line of frpc's output; run names the frpc that wrote it (0: the engine).
    // `valid_utf8`: the output reader has already checked the bytes.
    // `from_stderr`: frpc wrote it on standard error, where it puts the reason it ends.
    void push_line(std::string line, std::uint64_t run, bool valid_utf8, bool from_stderr = false);
    // The status payload under the engine lock, from a cache that is rebuilt only when the
    // state changed.
    std::string status_payload_locked();
    // The status payload when it differs from the last one sent, else empty: a line that changes
    // nothing sends no status (under a flood that was one parse and one wake-up per line for
    // every listener).
    std::string status_news_locked();
    void start_threads(platform::StartedProcess& started, std::uint64_t run,
                       const std::shared_ptr<OutputReaders>& readers);
    void watch_exit(std::uint64_t run);
    void poll_status(std::uint64_t run);
    void wait_for_retry(std::uint64_t generation);
    // Under the lock: the tunnels are wanted and do not run because the server could not be
    // reached (frpc tries again by itself, or a restart waits for its back-off).
    bool server_lost_locked() const;
    // Under the lock: true when a watch of the server should be started now (none runs yet).
    bool claim_server_watch_locked();
    void spawn_server_watch();
    void watch_server();
    // Ends the current frpc, whose connection is lost, and starts it again at once, or brings a
    // waiting restart forward; the back-off's count is left as it is.
    void log_in_anew(const std::string& why);
    // Under the lock: plans the next start after a failure; returns the line announcing it.
    std::string schedule_retry_locked(std::uint64_t& generation);
    void spawn_retry(std::uint64_t generation);
    // Takes frpc's report; true when what is shown changed. `asked_at`: the poll's answer was
    // asked for when the line count stood there; a tunnel one of frpc's lines has spoken of
    // since keeps what the line said, as the answer may predate it.
    bool set_tunnels(std::vector<TunnelStatus> tunnels,
                     std::optional<std::uint64_t> asked_at = std::nullopt);
    // Under the lock: a line of the current run said how one tunnel's start went; true when that
    // changed frpc's report.
    bool take_start_news_locked(const LineVerdict& verdict);
    // Confirms the leases to the platform on a thread of its own, beside the frpc just started:
    // its outcome never held a start back.
    void bind_beside(const ClientConfig& config);
    // Under the lock: the wanted configuration changes.
    void want_locked(std::optional<ClientConfig> config) {
        wanted_ = std::move(config);
        ++summary_rev_;
    }
    // Shows frpc's last report with the tunnels' own problems laid over it; true when that
    // changed what is shown.
    bool publish_tunnels();
    // frps refuses a tunnel while it still holds the same name or port from a moment ago (a
    // tunnel switched off and on again, an frpc restarted); frpc itself asks again only every
    // half minute. Tunnels refused so soon after they were asked for are taken out of frpc and
    // put back (two reloads), at growing intervals for three minutes, so they come back soon
    // after frps has let go. A port someone else holds for good is left to frpc's own retries
    // after that.
    void readd_refused(const std::vector<TunnelStatus>& reported);
    // Forgets the problems of local services that listen again; true when one was forgotten.
    bool clear_recovered_problems();
    // Binds again the leases of tunnels frps refused because the platform forgot their port
    // (after its restart); frpc tries such a tunnel again by itself.
    void rebind_forgotten_leases(const std::vector<TunnelStatus>& reported);
    // Leases a new port for a tunnel whose old one the platform gave up, saves it and brings the
    // running frpc to it.
    void lease_anew(const std::string& name, std::uint16_t refused_port);
    void emit(std::string_view name, std::string payload) {
        events_.emit(name, std::move(payload));
    }
    // Under the lock: the summary of the wanted tunnels as they stand.
    TunnelSummary summary_locked() const;
    // Under the lock: the fields of a snapshot other than the ring.
    EngineStatus state_locked() const;

    EventGate events_;
    EngineHooks hooks_;
    ConfigStore store_;

    mutable std::mutex mutex_;  // the engine lock; guards everything below
    std::optional<Child> child_;
    std::uint64_t runs_ = 0;
    LogRing logs_{kLogCapacity};
    PollPace pace_;
    EngineStatus cached_state_;  // the fields the cached payload was written from (no logs)
    std::string cached_status_;
    std::string emitted_status_;  // the last status event sent
    std::optional<std::string> last_error_;
    Cause last_cause_ = Cause::None;
    std::optional<std::string> frpc_path_;
    std::optional<std::string> frpc_version_;
    std::optional<std::string> frpc_support_;
    // The current run was ended because it never answered its admin API.
    bool run_unresponsive_ = false;
    std::optional<std::uint32_t> pid_;
    EngineState status_ = EngineState::Stopped;
    // The state is abnormal because of a failure line (not an exit or a failed exit query), so
    // a later success line of the same run may bring it back.
    bool failed_by_line_ = false;
    // Held from a start until the next stop, across frpc's own exits and the restarts, so no
    // other host takes the data folder while this one means to run frpc.
    std::shared_ptr<platform::DataDirLock> dir_lock_;
    // The configuration the user wants running; none after a stop.
    std::optional<ClientConfig> wanted_;
    // The configuration the current frpc was started or reloaded with.
    std::optional<ClientConfig> running_config_;
    std::optional<Clock::time_point> connected_since_;
    std::optional<std::string> run_failure_;     // the last failure line of the current run
    std::optional<std::string> run_last_line_;   // its last output line
    std::optional<std::string> run_error_line_;  // its last line on standard error or at [E]/[W]
    std::uint32_t attempts_ = 0;
    std::optional<Clock::time_point> retry_due_;
    std::uint64_t retry_generation_ = 0;
    // When each tunnel was last asked of frpc (started or reloaded in) and last put back in.
    std::map<std::string, Clock::time_point> asked_since_;
    struct Readded {
        Clock::time_point at{};
        Clock::duration wait{};
    };
    std::map<std::string, Readded> readded_;
    // One reload of frpc.toml at a time: a command's and the poller's would interleave their
    // writes and leave frpc on a stale list.
    std::mutex reload_mutex_;
    // When each tunnel's lease was last bound again after frps refused it as not leased.
    std::map<std::string, Clock::time_point> rebound_;
    std::vector<TunnelStatus> tunnels_;                            // what was last published
    std::vector<TunnelStatus> reported_;                           // frpc's own last report
    std::unordered_map<std::string, std::size_t> reported_index_;  // name to its place there
    // Lines of frpc that told of a tunnel's start, counted, and the count at each tunnel's last.
    std::uint64_t start_lines_ = 0;
    std::unordered_map<std::string, std::uint64_t> start_line_at_;
    // A line changed the report; the poller shows it at once (many lines, one event).
    bool publish_pending_ = false;
    // The summary is worked out again only when what it depends on changed.
    std::uint64_t summary_rev_ = 0;  // bumped with every change of wanted_ or tunnels_
    struct SummaryCache {
        std::uint64_t rev = 0;
        EngineState status = EngineState::Stopped;
        bool retrying = false;
        TunnelSummary value;
    };
    mutable std::optional<SummaryCache> summary_cache_;
    // Tunnel name to the local address that refused a visitor, for the current run.
    std::map<std::string, std::string> local_down_;
    bool watching_server_ = false;           // a watch_server thread runs
    std::optional<std::string> start_note_;  // why the next run starts, for its log
    std::condition_variable wake_;           // stop, start and retry_now wake the waiting threads
};

}  // namespace tovra
