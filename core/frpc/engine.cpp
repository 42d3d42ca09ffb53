#include "frpc/engine.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include "base/contract.hpp"
#include "base/text.hpp"
#include "config/frpc_toml.hpp"
#include "config/store.hpp"
#include "frpc/discovery.hpp"
#include "frpc/output_reader.hpp"
#include "platform/data_lock.hpp"
#include "platform/files.hpp"
#include "platform/ports.hpp"

namespace tovra {

namespace fs = std::filesystem;

std::string_view to_string(EngineState state) {
    switch (state) {
        case EngineState::Stopped:
            return "stopped";
        case EngineState::Starting:
            return "starting";
        case EngineState::Connected:
            return "connected";
        case EngineState::Abnormal:
            return "abnormal";
    }
    return "stopped";
}

ordered_json to_json(const EngineStatus& status) {
    ordered_json out = ordered_json::object();
    out["status"] = std::string(to_string(status.status));
    out["pid"] = status.pid ? ordered_json(*status.pid) : ordered_json(nullptr);
    out["logs"] = status.logs;
    out["lastError"] = status.last_error ? ordered_json(*status.last_error) : ordered_json(nullptr);
    out["lastErrorCause"] = status.last_error_cause == Cause::None
                                ? ordered_json(nullptr)
                                : ordered_json(std::string(cause_code(status.last_error_cause)));
    out["frpcPath"] = status.frpc_path ? ordered_json(*status.frpc_path) : ordered_json(nullptr);
    out["retryInMs"] =
        status.retry_in_ms ? ordered_json(*status.retry_in_ms) : ordered_json(nullptr);
    out["attempts"] = status.attempts;
    ordered_json summary = ordered_json::object();
    summary["state"] = status.summary.state;
    summary["running"] = status.summary.running;
    summary["wanted"] = status.summary.wanted;
    summary["text"] = status.summary.text;
    summary["detail"] = status.summary.detail;
    out["summary"] = std::move(summary);
    return out;
}

namespace {

// JSON string escaping written out by hand: it runs once for every line of frpc's output, and
// going through a JSON value first (copying the line into it, then dumping it) doubled its cost.
// The output is what dump_compact gives for the same value. `s` must be valid UTF-8.
void append_valid_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;  // start of the run of bytes that need no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s, plain, s.size() - plain);
    out += '"';
}

void append_json_string(std::string& out, std::string_view s) {
    if (text::is_valid_utf8(s)) return append_valid_json_string(out, s);
    append_valid_json_string(out, text::sanitize_utf8(s));
}

void append_optional_string(std::string& out, const std::optional<std::string>& s) {
    if (s)
        append_json_string(out, *s);
    else
        out += "null";
}

}  // namespace

std::string json_string_text(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_json_string(out, s);
    return out;
}

namespace {

// The status record as text; `logs` is written by the caller's function when given.
template <typename WriteLogs>
std::string status_text(const EngineStatus& status, std::size_t logs_size, WriteLogs write_logs) {
    std::string out;
    out.reserve(128 + logs_size);
    out += "{\"status\":\"";
    out += to_string(status.status);
    out += "\",\"pid\":";
    out += status.pid ? std::to_string(*status.pid) : "null";
    write_logs(out);
    out += ",\"lastError\":";
    append_optional_string(out, status.last_error);
    out += ",\"lastErrorCause\":";
    if (status.last_error_cause == Cause::None)
        out += "null";
    else
        append_json_string(out, cause_code(status.last_error_cause));
    out += ",\"frpcPath\":";
    append_optional_string(out, status.frpc_path);
    out += ",\"retryInMs\":";
    out += status.retry_in_ms ? std::to_string(*status.retry_in_ms) : "null";
    out += ",\"attempts\":";
    out += std::to_string(status.attempts);
    out += ",\"summary\":{\"state\":";
    append_json_string(out, status.summary.state);
    out += ",\"running\":" + std::to_string(status.summary.running);
    out += ",\"wanted\":" + std::to_string(status.summary.wanted);
    out += ",\"text\":";
    append_json_string(out, status.summary.text);
    out += ",\"detail\":";
    append_json_string(out, status.summary.detail);
    out += "}}";
    return out;
}

constexpr std::string_view kLogsKey = ",\"logs\":";

bool same_state(const EngineStatus& a, const EngineStatus& b) {
    return a.status == b.status && a.pid == b.pid && a.last_error == b.last_error &&
           a.last_error_cause == b.last_error_cause && a.frpc_path == b.frpc_path &&
           a.retry_in_ms == b.retry_in_ms && a.attempts == b.attempts && a.summary == b.summary;
}

}  // namespace

std::string to_json_text(const EngineStatus& status) {
    std::size_t size = 0;
    for (const auto& line : status.logs) size += line.size() + 3;
    return status_text(status, size, [&status](std::string& out) {
        out += kLogsKey;
        out += '[';
        for (std::size_t i = 0; i < status.logs.size(); ++i) {
            if (i != 0) out += ',';
            append_json_string(out, status.logs[i]);
        }
        out += ']';
    });
}

std::string to_json_text_without_logs(const EngineStatus& status) {
    return status_text(status, 0, [](std::string&) {});
}

bool status_payload_has_logs(std::string_view payload) {
    // "logs" follows the state and the pid, both short; it is never inside a string before it.
    return payload.substr(0, 64).find(kLogsKey) != std::string_view::npos;
}

LineVerdict classify_line(std::string_view line) {
    // The phrases are ASCII and no non-ASCII letter lowers to one of their letters, so ASCII
    // lowering decides exactly as full Unicode lowering would.
    const std::string lowered = text::to_lower_ascii(line);
    auto has = [&lowered](std::string_view phrase) {
        return lowered.find(phrase) != std::string::npos;
    };
    LineVerdict verdict;
    verdict.success =
        has("login to server success") || has("start proxy success") || has("proxy added");
    // frpc names the tunnel in brackets just before the phrase and the address just after:
    // "[ssh] connect to local service [127.0.0.1:22] error: dial tcp ...: connection refused".
    if (auto at = lowered.find("connect to local service"); at != std::string::npos) {
        const auto close = line.rfind(']', at);
        const auto open = close == std::string_view::npos ? close : line.rfind('[', close);
        if (open != std::string_view::npos)
            verdict.tunnel = line.substr(open + 1, close - open - 1);
        const auto addr_open = line.find('[', at);
        const auto addr_close =
            addr_open == std::string_view::npos ? addr_open : line.find(']', addr_open);
        if (addr_close != std::string_view::npos)
            verdict.local_service = line.substr(addr_open + 1, addr_close - addr_open - 1);
        return verdict;
    }
    // One visitor's or one work connection's trouble says nothing about the control connection.
    if (has("work connection") || has("health check")) return verdict;
    // frpc 0.5x and later end a refused first login with "login to the server failed: <why>"
    // on standard error, after the "connect to server error" line.
    verdict.failure = has("login to server failed") || has("login to the server failed") ||
                      has("connect to server error") ||
                      (has("dial tcp") && (has("refused") || has("timeout")));
    return verdict;
}

std::chrono::seconds retry_delay(std::uint32_t attempts) {
    constexpr std::chrono::seconds kFirst{2};
    constexpr std::chrono::seconds kLongest{60};
    std::chrono::seconds delay = kFirst;
    for (std::uint32_t i = 1; i < attempts && delay < kLongest; ++i) delay *= 2;
    return std::min(delay, kLongest);
}

LogRing::LogRing(std::size_t capacity) : capacity_(capacity) { lines_.reserve(capacity); }

void LogRing::push(std::string line, std::string json_text) {
    if (lines_.size() < capacity_) {
        lines_.push_back({std::move(line), std::move(json_text)});
        return;
    }
    lines_[oldest_] = {std::move(line), std::move(json_text)};
    oldest_ = (oldest_ + 1) % capacity_;
}

void LogRing::clear() {
    lines_.clear();  // keeps the storage
    oldest_ = 0;
}

void LogRing::copy_to(std::vector<std::string>& out) const {
    out.reserve(out.size() + lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i) out.push_back(at(i).line);
}

void LogRing::append_json_array(std::string& out) const {
    out += '[';
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i != 0) out += ',';
        out += at(i).json_text;
    }
    out += ']';
}

namespace {

// The admin port is this app's own business: when another program already listens on the
// configured one, frpc would exit with "address already in use" at every start, so this run
// takes a free loopback port instead and the note says so. The configured port is kept in
// client-config.json and tried first again at the next start.
struct AdminPortChoice {
    std::uint16_t port = 0;
    std::optional<std::string> note;
};

AdminPortChoice choose_admin_port(std::uint16_t configured) {
    if (platform::loopback_port_free(configured)) return {configured, std::nullopt};
    auto spare = platform::free_loopback_port();
    if (!spare) return {configured, std::nullopt};  // frpc then reports the port itself
    return {*spare, "[control] 管理端口 " + std::to_string(configured) +
                        " 已被其他程序占用，本次运行改用 127.0.0.1:" + std::to_string(*spare)};
}

ClientConfig with_admin_port(ClientConfig config, std::uint16_t port) {
    config.web_port = port;
    return config;
}

// Everything frpc needs before it can log in; a change here cannot be reloaded.
bool same_server(const ClientConfig& a, const ClientConfig& b) {
    return a.server_addr == b.server_addr && a.server_port == b.server_port &&
           text::trim(a.token) == text::trim(b.token) && a.frpc_log_level == b.frpc_log_level &&
           a.web_port == b.web_port;
}

}  // namespace

FrpcEngine::FrpcEngine(EventSink& events, EngineHooks hooks, ConfigStore store)
    : events_(events), hooks_(std::move(hooks)), store_(std::move(store)) {
    if (!hooks_.find_executable) hooks_.find_executable = [] { return find_frpc_executable(); };
}

FrpcEngine::~FrpcEngine() = default;

Result<std::shared_ptr<platform::DataDirLock>> FrpcEngine::prepare(const ClientConfig& config) {
    bool any_enabled = false;
    for (const auto& p : config.proxies) any_enabled = any_enabled || p.enabled;
    if (!any_enabled) return fail("请至少启用一条隧道");
    for (const auto& p : config.proxies)
        if (p.enabled && p.remote_port == 0)
            return fail("隧道「" + p.name + "」未分配远程端口，请先申请");

    auto dir = store_.data_dir();
    if (!dir) return dir.failure();
    if (auto st = platform::create_directories(*dir); !st) return st.failure();
    // Before the first write: a second host on the same folder must change nothing.
    auto dir_lock = platform::claim_data_dir(*dir);
    if (!dir_lock) return dir_lock.failure();
    TOVRA_TRY(store_.save(config));

    if (hooks_.bind_leases) {
        try {
            hooks_.bind_leases(config);
        } catch (...) {  // a binding never stops a start
        }
    }
    return *dir_lock;
}

Status FrpcEngine::start(const ClientConfig& config) {
    auto dir_lock = prepare(config);
    if (!dir_lock) return dir_lock.failure();
    return start_prepared(config, *dir_lock);
}

Status FrpcEngine::start_prepared(const ClientConfig& config,
                                  std::shared_ptr<platform::DataDirLock> dir_lock) {
    {
        std::lock_guard lock(mutex_);
        if (child_) return fail(Cause::FrpcRunning, "frpc 已在运行");
    }
    auto st = launch(config, std::nullopt, std::move(dir_lock));
    if (st) {
        // A start by the user replaces whatever restart was pending and its count.
        std::lock_guard lock(mutex_);
        wanted_ = config;
        attempts_ = 0;
        retry_due_.reset();
        ++retry_generation_;
    }
    wake_.notify_all();
    return st;
}

Status FrpcEngine::write_toml(const ClientConfig& config) {
    auto dir = store_.data_dir();
    if (!dir) return dir.failure();
    if (auto st = platform::create_directories(*dir); !st)
        return fail("创建工作目录失败: " + st.error());
    const fs::path toml_path = *dir / kTomlFileName;
    if (auto st = platform::create_directories(toml_path.parent_path()); !st) return st.failure();
    auto toml = render_frpc_toml(config);
    if (!toml) return toml.failure();
    // frpc.toml is rewritten only when it changed, so an unchanged restart writes nothing.
    if (auto old = platform::read_file(toml_path); !old || *old != *toml) {
        if (auto st = platform::write_file_atomic(toml_path, *toml); !st) return st.failure();
    }
    return {};
}

Status FrpcEngine::launch(const ClientConfig& config, std::optional<std::uint64_t> retry,
                          std::shared_ptr<platform::DataDirLock> dir_lock) {
    auto dir = store_.data_dir();
    if (!dir) return dir.failure();
    const AdminPortChoice admin_port = choose_admin_port(config.web_port);
    if (auto st = write_toml(with_admin_port(config, admin_port.port)); !st) return st;
    const fs::path toml_path = *dir / kTomlFileName;

    auto config_text = prepare_config_path(toml_path);
    if (!config_text) return config_text.failure();
    auto exe = hooks_.find_executable();
    if (!exe) return exe.failure();
    const std::string bin = path_text(*exe);
    const std::string cwd = path_text(*dir);

    // Fresh for every run and handed over only in frpc's environment: whoever can reach the
    // admin port but did not start this frpc can neither read the token nor change the tunnels.
    AdminAccess admin{admin_port.port, random_credential(), random_credential()};
    platform::ProcessSpec request{*exe, {"-c", *config_text}, *dir, {}};
    request.env = {{kAdminUserEnv, admin.user}, {kAdminPasswordEnv, admin.password}};
    auto started = platform::start_process(request);
    if (!started)
        return fail("启动 frpc 失败: " + started.error() + "\n可执行文件: " + bin +
                    "\n配置: " + *config_text);
    const std::uint32_t pid = started->process.pid();

    auto readers = std::make_shared<std::atomic<int>>(0);
    std::uint64_t run = 0;
    bool overlapped = false;
    bool cancelled = false;
    std::vector<TunnelStatus> tunnels = wanted_tunnels(config, TunnelState::Waiting);
    {
        std::lock_guard lock(mutex_);
        if (child_) {
            // Another start got here first while this one was launching. Installing this child
            // would orphan that one (nobody would watch or stop it), so this one is undone.
            overlapped = true;
        } else if (retry && (*retry != retry_generation_ || !wanted_)) {
            // The user stopped (or started anew) while this restart was launching.
            cancelled = true;
        } else {
            run = ++runs_;
            child_.emplace(Child{std::move(started->process), run, admin, readers});
            pid_ = pid;
            status_ = EngineState::Starting;
            failed_by_line_ = false;
            last_error_.reset();
            last_cause_ = Cause::None;
            logs_.clear();
            ring_reset_ = true;
            frpc_path_ = bin;
            running_config_ = config;
            connected_since_.reset();
            run_failure_.reset();
            run_last_line_.reset();
            run_error_line_.reset();
            local_down_.clear();
            if (dir_lock) dir_lock_ = dir_lock;
        }
    }
    if (overlapped || cancelled) {
        (void)started->process.kill();
        (void)started->process.wait();
        return overlapped ? fail(Cause::FrpcRunning, "frpc 已在运行") : fail("已停止");
    }

    push_log("[control] frpc started pid=" + std::to_string(pid) + "\n  bin=" + bin +
             "\n  config=" + *config_text + "\n  cwd=" + cwd);
    if (admin_port.note) push_log(*admin_port.note);
    set_tunnels(std::move(tunnels));

    try {
        start_threads(*started, run, readers);
    } catch (const std::system_error& e) {
        // Without its threads the run would be unsupervised; better no frpc at all.
        stop();
        return fail("启动 frpc 失败: " + std::string(e.what()) + "\n可执行文件: " + bin +
                    "\n配置: " + *config_text);
    }
    return {};
}

Status FrpcEngine::apply(const ClientConfig& config) {
    // Prepared once: the checks, the save and the lease bindings are not repeated by the start
    // that may follow.
    auto dir_lock = prepare(config);
    if (!dir_lock) return dir_lock.failure();
    bool running = false;
    bool reloadable = false;
    bool unchanged = false;
    AdminAccess admin;
    {
        std::lock_guard lock(mutex_);
        running = child_.has_value();
        if (running && running_config_) {
            admin = child_->admin;
            const bool server_kept = same_server(*running_config_, config);
            unchanged = server_kept && render_frpc_toml(*running_config_).ok() &&
                        render_frpc_toml(config).ok() &&
                        *render_frpc_toml(*running_config_) == *render_frpc_toml(config);
            reloadable = server_kept && status_ == EngineState::Connected;
        }
        if (running) wanted_ = config;
    }
    if (!running) return start_prepared(config, *dir_lock);
    if (unchanged) return {};

    if (reloadable) {
        // The running frpc keeps the admin port it was started with.
        Status reloaded = write_toml(with_admin_port(config, admin.port));
        if (reloaded) reloaded = request_reload(admin);
        if (reloaded) {
            std::vector<TunnelStatus> tunnels = wanted_tunnels(config, TunnelState::Waiting);
            {
                std::lock_guard lock(mutex_);
                running_config_ = config;
                // Tunnels that stay keep what frpc said of them until the next poll.
                for (auto& t : tunnels)
                    for (const auto& known : reported_)
                        if (known.name == t.name && known.type == t.type) t = known;
            }
            push_log("[control] tunnel list reloaded by frpc, no restart");
            set_tunnels(std::move(tunnels));
            return {};
        }
        push_log("[control] reload failed: " + reloaded.error() + "; restarting frpc");
    } else {
        push_log("[control] restarting frpc to apply the changed settings");
    }
    stop();
    return start_prepared(config, *dir_lock);
}

bool FrpcEngine::active() const {
    std::lock_guard lock(mutex_);
    return child_.has_value() || wanted_.has_value();
}

void FrpcEngine::start_threads(platform::StartedProcess& started, std::uint64_t run,
                               const std::shared_ptr<std::atomic<int>>& readers) {
    auto self = shared_from_this();
    for (auto* pipe : {&started.stdout_pipe, &started.stderr_pipe}) {
        if (!*pipe) continue;
        readers->fetch_add(1);
        const bool err = pipe == &started.stderr_pipe;
        std::thread([self, readers, p = std::move(**pipe), run, err]() mutable {
            read_output_lines(p, [&self, run, err](std::string line) {
                if (!is_status_poll_echo(line)) self->push_line(std::move(line), run, true, err);
            });
            readers->fetch_sub(1);
        }).detach();
        pipe->reset();
    }
    std::thread([self, run] { self->watch_exit(run); }).detach();
    pollers_.fetch_add(1);
    try {
        std::thread([self, run] {
            self->poll_status(run);
            self->pollers_.fetch_sub(1);
        }).detach();
    } catch (...) {
        pollers_.fetch_sub(1);
        throw;
    }
}

void FrpcEngine::watch_exit(std::uint64_t run) {
    std::shared_ptr<std::atomic<int>> readers;
    std::string code;
    while (true) {
        std::this_thread::sleep_for(kExitPollInterval);
        std::string line;
        {
            std::lock_guard lock(mutex_);
            // Gone means a stop took it; another run means a stop and a new start happened
            // within one interval, and the new run has its own watcher.
            if (!child_ || child_->run != run) return;
            auto exited = child_->process.try_wait();
            if (!exited) {
                status_ = EngineState::Abnormal;
                failed_by_line_ = false;
                last_error_ = exited.error();
                last_cause_ = Cause::None;
                line = "[control] wait error: " + exited.error();
            } else if (!exited->has_value()) {
                continue;
            } else {
                code = std::to_string(static_cast<std::int32_t>(**exited));
                readers = child_->readers;
            }
        }
        if (!line.empty()) {
            push_log(std::move(line));
            return;
        }
        break;
    }

    // frpc has ended; its last lines (the reason) may still be in the pipes.
    const auto drain_limit = Clock::now() + std::chrono::seconds(2);
    while (readers->load() > 0 && Clock::now() < drain_limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    std::string retry_line;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (!child_ || child_->run != run) return;  // stopped meanwhile
        child_.reset();
        pid_.reset();
        running_config_.reset();
        failed_by_line_ = false;
        if (status_ != EngineState::Stopped) {
            status_ = EngineState::Abnormal;
            // The exit code alone tells the user nothing; the line frpc gave as its reason does.
            // Without a failure line, the last thing a run that never connected said is it
            // (frpc rejecting its configuration writes one line and ends).
            std::optional<std::string> reason = run_failure_;
            if (!reason) reason = run_error_line_;
            if (!reason && !connected_since_) reason = run_last_line_;
            last_error_ = "frpc 退出 code=" + code + (reason ? ": " + *reason : "");
            last_cause_ = reason ? frpc_cause(*reason) : Cause::None;
            if (wanted_) retry_line = schedule_retry_locked(generation);
        }
    }
    push_log("[control] frpc exited code=" + code);
    set_tunnels({});
    if (!retry_line.empty()) {
        push_log(std::move(retry_line));
        spawn_retry(generation);
    }
}

std::string FrpcEngine::schedule_retry_locked(std::uint64_t& generation) {
    if (connected_since_ && Clock::now() - *connected_since_ >= kStableRun) attempts_ = 0;
    ++attempts_;
    const auto delay = retry_delay(attempts_);
    retry_due_ = Clock::now() + delay;
    generation = ++retry_generation_;
    return "[control] restarting frpc in " + std::to_string(delay.count()) + " s (attempt " +
           std::to_string(attempts_) + ")";
}

void FrpcEngine::spawn_retry(std::uint64_t generation) {
    try {
        std::thread([self = shared_from_this(), generation] {
            self->wait_for_retry(generation);
        }).detach();
    } catch (const std::system_error& e) {
        push_log(std::string("[control] cannot schedule a restart: ") + e.what());
    }
}

void FrpcEngine::wait_for_retry(std::uint64_t generation) {
    ClientConfig config;
    {
        std::unique_lock lock(mutex_);
        while (true) {
            // A stop, a start by the user or a newer plan makes this one moot.
            if (retry_generation_ != generation || child_ || !wanted_ || !retry_due_) return;
            if (Clock::now() >= *retry_due_) break;
            wake_.wait_until(lock, *retry_due_);
        }
        config = *wanted_;
        retry_due_.reset();
    }
    // What is saved now, not what was started then: a server address fixed and saved since is
    // used. A file that cannot be read keeps the tunnels that were running.
    if (auto saved = store_.load_checked(); saved) {
        bool any = false;
        for (const auto& p : saved->proxies) any = any || (p.enabled && p.remote_port != 0);
        if (any) {
            config = std::move(saved).value();
            for (auto& p : config.proxies) p.enabled = p.enabled && p.remote_port != 0;
            std::lock_guard lock(mutex_);
            if (retry_generation_ == generation && wanted_) wanted_ = config;
        }
    }
    auto st = launch(config, generation, nullptr);
    if (st) return;

    std::string retry_line;
    std::uint64_t next = 0;
    {
        std::lock_guard lock(mutex_);
        if (retry_generation_ != generation || child_ || !wanted_) return;
        status_ = EngineState::Abnormal;
        last_error_ = st.error();
        last_cause_ = st.cause();
        retry_line = schedule_retry_locked(next);
    }
    push_log("[control] restart failed: " + st.error());
    push_log(std::move(retry_line));
    spawn_retry(next);
}

void FrpcEngine::retry_now() {
    bool start_now = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (retry_due_) {
            retry_due_ = Clock::now();
        } else if (!child_ && wanted_) {
            // Wanted but neither running nor planned (a restart that could not be scheduled).
            retry_due_ = Clock::now();
            generation = ++retry_generation_;
            start_now = true;
        }
    }
    wake_.notify_all();
    if (start_now) spawn_retry(generation);
}

void FrpcEngine::poll_status(std::uint64_t run) {
    while (true) {
        AdminAccess admin;
        std::vector<TunnelStatus> wanted;
        {
            std::unique_lock lock(mutex_);
            auto gone = [&] { return !child_ || child_->run != run; };
            if (wake_.wait_for(lock, kStatusPollInterval, gone)) return;
            admin = child_->admin;
            if (running_config_) wanted = wanted_tunnels(*running_config_, TunnelState::Waiting);
            // A minute of connection forgives the earlier failures.
            if (attempts_ > 0 && status_ == EngineState::Connected && connected_since_ &&
                Clock::now() - *connected_since_ >= kStableRun)
                attempts_ = 0;
        }
        auto answer = fetch_tunnel_status(admin);
        auto merged = merge_tunnel_status(
            std::move(wanted),
            answer ? std::optional<std::string>(std::move(*answer)) : std::nullopt);
        clear_recovered_problems();
        rebind_forgotten_leases(merged);
        {
            std::lock_guard lock(mutex_);
            if (!child_ || child_->run != run) return;
        }
        set_tunnels(std::move(merged));
    }
}

void FrpcEngine::set_tunnels(std::vector<TunnelStatus> tunnels) {
    {
        std::lock_guard lock(mutex_);
        reported_ = std::move(tunnels);
    }
    publish_tunnels();
}

void FrpcEngine::publish_tunnels() {
    std::string payload;
    std::string status;
    {
        std::lock_guard lock(mutex_);
        std::vector<TunnelStatus> shown = reported_;
        for (auto& t : shown) {
            auto down = local_down_.find(t.name);
            // frpc's own fault (a refused port, say) comes first.
            if (down == local_down_.end() || !t.error.empty()) continue;
            t.cause = std::string(cause_code(Cause::LocalServiceDown));
            t.error = "本地服务无法连接: " + down->second;
        }
        if (shown == tunnels_) return;
        tunnels_ = std::move(shown);
        payload = to_json(tunnels_).dump();
        // The summary travels with the status: a changed one is sent at once.
        if (summary_locked() != cached_state_.summary) status = status_payload_locked();
    }
    emit(contract::kEventTunnels, std::move(payload));
    if (!status.empty()) emit(contract::kEventStatus, std::move(status));
}

void FrpcEngine::rebind_forgotten_leases(const std::vector<TunnelStatus>& reported) {
    // frpc retries a refused tunnel about every half minute; binding once in that time is enough.
    constexpr auto kRebindEvery = std::chrono::seconds(20);
    if (!hooks_.bind_leases) return;
    for (const auto& t : reported) {
        if (t.state != TunnelState::StartError || frpc_cause(t.error) != Cause::PortNotLeased)
            continue;
        ClientConfig one;
        {
            std::lock_guard lock(mutex_);
            if (!running_config_) return;
            auto& last = rebound_[t.name];
            if (last != Clock::time_point{} && Clock::now() - last < kRebindEvery) continue;
            last = Clock::now();
            one = *running_config_;
        }
        bool found = false;
        for (auto& p : one.proxies) {
            p.enabled = p.enabled && p.name == t.name;
            found = found || p.enabled;
        }
        if (!found) continue;
        push_log("[control] 隧道「" + t.name + "」的端口未在管理平台登记，重新绑定租约");
        try {
            if (!hooks_.bind_lease || !hooks_.lease_port) {
                hooks_.bind_leases(one);
                continue;
            }
            const auto it = std::find_if(one.proxies.begin(), one.proxies.end(),
                                         [](const ProxyRule& p) { return p.enabled; });
            if (hooks_.bind_lease(one, *it) == LeaseBinding::Gone)
                lease_anew(it->name, it->remote_port);
        } catch (...) {  // frpc's next try shows whether it worked
        }
    }
}

void FrpcEngine::lease_anew(const std::string& name, std::uint16_t refused_port) {
    {
        // Only a connected frpc takes the new port by a reload; otherwise the restart that is
        // coming binds again and ends up here once connected.
        std::lock_guard lock(mutex_);
        if (status_ != EngineState::Connected || !child_) return;
    }
    // What is saved now: the user may have changed other tunnels since the start.
    auto saved = store_.load_checked();
    if (!saved) return;
    ClientConfig config = std::move(saved).value();
    std::size_t index = config.proxies.size();
    for (std::size_t i = 0; i < config.proxies.size(); ++i) {
        const ProxyRule& p = config.proxies[i];
        if (p.name == name && p.enabled && p.remote_port == refused_port) index = i;
    }
    if (index == config.proxies.size()) return;
    const std::string head = "[control] 隧道「" + name + "」的端口 " +
                             std::to_string(refused_port) + " 已被管理平台收回";
    auto wire = hooks_.lease_port(config, index);
    if (!wire) {
        push_log(head + "，申请新端口失败: " + wire.error());
        return;
    }
    const auto& renamed = config.proxies[index].name;
    push_log(head + "，已改用新端口 " + std::to_string(config.proxies[index].remote_port) +
             (renamed != name ? "（隧道名改为「" + renamed + "」）" : ""));
    for (auto& p : config.proxies) p.enabled = p.enabled && p.remote_port != 0;
    if (Status st = apply(config); !st) push_log("[control] 换用新端口失败: " + st.error());
}

bool FrpcEngine::clear_recovered_problems() {
    if (!hooks_.local_service_up) return false;
    std::map<std::string, std::string> down;
    {
        std::lock_guard lock(mutex_);
        down = local_down_;
    }
    bool cleared = false;
    for (const auto& [name, addr] : down) {
        if (!hooks_.local_service_up(addr)) continue;
        std::lock_guard lock(mutex_);
        auto it = local_down_.find(name);
        if (it != local_down_.end() && it->second == addr) {
            local_down_.erase(it);
            cleared = true;
        }
    }
    return cleared;
}

std::vector<TunnelStatus> FrpcEngine::tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
}

void FrpcEngine::stop() {
    std::optional<Child> taken;
    std::shared_ptr<platform::DataDirLock> released;
    {
        std::lock_guard lock(mutex_);
        status_ = EngineState::Stopped;
        failed_by_line_ = false;
        pid_.reset();
        last_error_.reset();
        last_cause_ = Cause::None;
        taken.swap(child_);
        wanted_.reset();
        running_config_.reset();
        attempts_ = 0;
        retry_due_.reset();
        ++retry_generation_;
        released = std::move(dir_lock_);
        local_down_.clear();
    }
    wake_.notify_all();
    released.reset();  // another host may run frpc for this folder from now on
    if (taken) {
        (void)taken->process.kill();
        (void)taken->process.wait();
    }
    push_log("[control] frpc stopped");
    set_tunnels({});
}

EngineStatus FrpcEngine::snapshot() const {
    std::lock_guard lock(mutex_);
    EngineStatus out = state_locked();
    logs_.copy_to(out.logs);
    return out;
}

EngineStatus FrpcEngine::state_locked() const {
    EngineStatus out;
    out.status = status_;
    out.pid = pid_;
    out.last_error = last_error_;
    out.last_error_cause = last_error_ ? last_cause_ : Cause::None;
    out.frpc_path = frpc_path_;
    if (retry_due_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*retry_due_ - Clock::now());
        out.retry_in_ms = std::max<std::int64_t>(0, left.count());
    }
    out.attempts = attempts_;
    out.summary = summary_locked();
    return out;
}

TunnelSummary FrpcEngine::summary_locked() const {
    TunnelSummary out;
    if (!wanted_) return out;
    bool failing = false;
    for (const auto& p : wanted_->proxies) {
        if (!p.enabled) continue;
        ++out.wanted;
        auto t = std::find_if(tunnels_.begin(), tunnels_.end(),
                              [&](const TunnelStatus& s) { return s.name == p.name; });
        if (t == tunnels_.end()) continue;
        if (!t->cause.empty() || t->state == TunnelState::StartError ||
            t->state == TunnelState::CheckFailed || t->state == TunnelState::Closed)
            failing = true;
        // Without frpc's word on the tunnel, a connected frpc is all there is to go by.
        else if (t->state == TunnelState::Running ||
                 (t->state == TunnelState::Unknown && status_ == EngineState::Connected))
            ++out.running;
    }
    out.text = std::to_string(out.running) + " / " + std::to_string(out.wanted) + " 条隧道运行中";
    if (retry_due_) {
        out.state = "retrying";
        out.detail = "正在重试";
    } else if (status_ == EngineState::Abnormal || failing) {
        out.state = out.running > 0 ? "partial" : "failing";
        out.detail = status_ == EngineState::Abnormal ? "与服务器的连接中断" : "有隧道失败";
    } else if (status_ == EngineState::Connected && out.running == out.wanted) {
        out.state = "running";
    } else {
        out.state = "connecting";
        out.detail = "正在连接";
    }
    return out;
}

void FrpcEngine::push_log(std::string line) { push_line(std::move(line), 0, false); }

std::string FrpcEngine::status_payload_locked() {
    EngineStatus state = state_locked();
    if (ring_reset_) {
        ring_reset_ = false;
        return status_text(state, 0, [this](std::string& out) {
            out += kLogsKey;
            logs_.append_json_array(out);
        });
    }
    if (cached_status_.empty() || !same_state(state, cached_state_)) {
        cached_status_ = to_json_text_without_logs(state);
        cached_state_ = std::move(state);
    }
    return cached_status_;
}

void FrpcEngine::push_line(std::string line, std::uint64_t run, bool valid_utf8, bool from_stderr) {
    if (!valid_utf8 && !text::is_valid_utf8(line)) line = text::sanitize_utf8(line);
    const LineVerdict verdict = classify_line(line);
    std::string payload;
    payload.reserve(line.size() + 8);
    append_valid_json_string(payload, line);
    std::string status_payload;
    bool tunnel_problem = false;
    {
        std::lock_guard lock(mutex_);
        if (!verdict.local_service.empty() && run != 0 && child_ && child_->run == run) {
            auto& addr = local_down_[verdict.tunnel];
            tunnel_problem = addr != verdict.local_service;
            addr = verdict.local_service;
        }
        // frpc reconnects by itself after a lost connection: a success line written by the
        // same, still running frpc after a failure line means the tunnels work again. The last
        // error stays as the record of what happened; an exit is never undone this way.
        const bool same_run_recovers = status_ == EngineState::Abnormal && failed_by_line_ &&
                                       run != 0 && child_ && child_->run == run;
        if (verdict.success && (status_ == EngineState::Starting || same_run_recovers)) {
            status_ = EngineState::Connected;
            failed_by_line_ = false;
        }
        if (status_ == EngineState::Connected && !connected_since_) connected_since_ = Clock::now();
        if (verdict.failure) {
            status_ = EngineState::Abnormal;
            connected_since_.reset();
            // A failure line concerns the control connection; one naming no known cause is
            // still a lost or refused connection to the server.
            last_cause_ = frpc_cause(line);
            if (last_cause_ == Cause::None) last_cause_ = Cause::ServerUnreachable;
            last_error_ = line;
            failed_by_line_ = true;
            if (run != 0) run_failure_ = line;
        }
        if (run != 0 && child_ && child_->run == run) {
            run_last_line_ = line;
            // A visitor's trouble is not why frpc ends.
            if ((from_stderr || line.find(" [E] ") != std::string::npos ||
                 line.find(" [W] ") != std::string::npos) &&
                verdict.local_service.empty())
                run_error_line_ = line;
        }
        logs_.push(std::move(line), payload);
        status_payload = status_payload_locked();
    }
    emit(contract::kEventLog, std::move(payload));
    emit(contract::kEventStatus, std::move(status_payload));
    if (tunnel_problem) publish_tunnels();
}

void FrpcEngine::emit(std::string_view name, std::string payload) {
    // Announce the delivery before checking the gate, so close_events either sees it in flight
    // or this call sees the gate closed.
    emitting_.fetch_add(1);
    if (events_open_.load()) events_.emit(name, std::move(payload));
    emitting_.fetch_sub(1);
}

void FrpcEngine::close_events() {
    events_open_.store(false);
    while (emitting_.load() != 0) std::this_thread::yield();
    // A poller ends within one request (at most the admin time-out) once its run is gone.
    const auto limit = Clock::now() + std::chrono::seconds(3);
    while (pollers_.load() != 0 && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace tovra
