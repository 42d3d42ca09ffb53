#include <algorithm>
#include <system_error>
#include <thread>

#include "base/contract.hpp"
#include "config/frpc_toml.hpp"
#include "frpc/admin_port.hpp"
#include "frpc/discovery.hpp"
#include "frpc/engine.hpp"
#include "frpc/output_reader.hpp"
#include "platform/data_lock.hpp"
#include "platform/files.hpp"

namespace tovra {

namespace fs = std::filesystem;

namespace {

std::string unresponsive_text(const std::string& bin, std::chrono::milliseconds bound) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
    return "frpc 没有响应：" + bin + " 启动后 " + std::to_string(std::max<long long>(1, seconds)) +
           " 秒内既未登录服务器，也未应答管理接口，已将其结束";
}

}  // namespace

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
    return *dir_lock;
}

void FrpcEngine::bind_beside(const ClientConfig& config) {
    if (!hooks_.bind_leases) return;
    // Counted with the pollers, so a host closing its events waits for it (the bindings end
    // within their own deadline).
    events_.poller_started();
    try {
        std::thread([self = shared_from_this(), config] {
            try {
                self->hooks_.bind_leases(config);
            } catch (...) {  // a binding never stops a start
            }
            self->events_.poller_ended();
        }).detach();
    } catch (const std::system_error&) {
        events_.poller_ended();  // no thread: the platform hears of the leases at the next start
    }
}

Status FrpcEngine::start(const ClientConfig& config) {
    auto dir_lock = prepare(config);
    if (!dir_lock) return dir_lock.failure();
    return start_prepared(config, *dir_lock);
}

Status FrpcEngine::start_prepared(const ClientConfig& config,
                                  std::shared_ptr<platform::DataDirLock> dir_lock) {
    // A start by the user replaces whatever restart was pending and its count, and counts as
    // wanted before frpc runs: a frpc that ends at once is then restarted as any other, and a
    // restart pending from before cannot launch beside this one. A start that fails leaves all
    // of it as it was.
    std::optional<ClientConfig> wanted_before;
    decltype(attempts_) attempts_before{};
    decltype(retry_due_) retry_due_before;
    decltype(retry_generation_) generation_before{};
    {
        std::lock_guard lock(mutex_);
        if (child_) return fail(Cause::FrpcRunning, "frpc 已在运行");
        wanted_before = wanted_;
        attempts_before = attempts_;
        retry_due_before = retry_due_;
        generation_before = retry_generation_;
        want_locked(config);
        attempts_ = 0;
        retry_due_.reset();
        ++retry_generation_;
    }
    auto st = launch(config, std::nullopt, std::move(dir_lock));
    bool start_watch = false;
    {
        std::lock_guard lock(mutex_);
        if (!st) {
            if (!child_) {
                want_locked(wanted_before);
                attempts_ = attempts_before;
                retry_due_ = retry_due_before;
                retry_generation_ = generation_before;
            }
        } else {
            // frpc may have said it cannot reach the server before its start returned.
            start_watch = claim_server_watch_locked();
        }
    }
    if (st) bind_beside(config);
    wake_.notify_all();
    if (start_watch) spawn_server_watch();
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
    // Why this run starts, said once in its own log; a launch that fails drops it.
    std::optional<std::string> note;
    {
        std::lock_guard lock(mutex_);
        note.swap(start_note_);
    }
    auto dir = store_.data_dir();
    if (!dir) return dir.failure();
    const AdminPortChoice admin_port = choose_admin_port(config.web_port);
    if (auto st = write_toml(with_admin_port(config, admin_port.port)); !st) return st;
    const fs::path toml_path = *dir / kTomlFileName;

    auto config_text = prepare_config_path(toml_path);
    if (!config_text) return config_text.failure();
    auto exe = frpc_program(config, hooks_.find_executable);
    if (!exe) return exe.failure();
    // Known before it runs: a program that cannot read frpc.toml, or is no frpc at all, would
    // only fail again and again with words of its own.
    auto version = hooks_.frpc_version(*exe);
    if (!version) return version.failure();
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

    auto readers = std::make_shared<OutputReaders>();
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
            pace_.restart(Clock::now());
            frpc_path_ = bin;
            frpc_version_ = version->text();
            frpc_support_ = std::string(to_string(support_of(*version)));
            run_unresponsive_ = false;
            running_config_ = config;
            connected_since_.reset();
            run_failure_.reset();
            run_last_line_.reset();
            run_error_line_.reset();
            local_down_.clear();
            start_line_at_.clear();
            publish_pending_ = false;
            asked_since_.clear();
            readded_.clear();
            for (const auto& p : config.proxies)
                if (p.enabled) asked_since_[p.name] = Clock::now();
            if (dir_lock) dir_lock_ = dir_lock;
        }
    }
    if (overlapped || cancelled) {
        (void)started->process.kill();
        (void)started->process.wait();
        return overlapped ? fail(Cause::FrpcRunning, "frpc 已在运行") : fail("已停止");
    }

    // The page starts its lines afresh on this, before the first line of the run.
    emit(contract::kEventRun, "{\"pid\":" + std::to_string(pid) + "}");
    push_log("[control] frpc started pid=" + std::to_string(pid) + "\n  bin=" + bin +
             "\n  version=" + version->text() + "\n  config=" + *config_text + "\n  cwd=" + cwd);
    if (admin_port.note) push_log(*admin_port.note);
    if (note) push_log(std::move(*note));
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

void FrpcEngine::start_threads(platform::StartedProcess& started, std::uint64_t run,
                               const std::shared_ptr<OutputReaders>& readers) {
    auto self = shared_from_this();
    for (auto* pipe : {&started.stdout_pipe, &started.stderr_pipe}) {
        if (!*pipe) continue;
        readers->add();
        const bool err = pipe == &started.stderr_pipe;
        std::thread([self, readers, p = std::move(**pipe), run, err]() mutable {
            read_output_lines(p, [&self, run, err](std::string line) {
                if (!is_status_poll_echo(line)) self->push_line(std::move(line), run, true, err);
            });
            readers->done();
        }).detach();
        pipe->reset();
    }
    std::thread([self, run] { self->watch_exit(run); }).detach();
    events_.poller_started();
    try {
        std::thread([self, run] {
            self->poll_status(run);
            self->events_.poller_ended();
        }).detach();
    } catch (...) {
        events_.poller_ended();
        throw;
    }
}

void FrpcEngine::watch_exit(std::uint64_t run) {
    std::shared_ptr<OutputReaders> readers;
    {
        std::lock_guard lock(mutex_);
        if (!child_ || child_->run != run) return;
        readers = child_->readers;
    }
    std::string code;
    while (true) {
        if (readers->reading())
            readers->wait_done(kExitPollInterval);
        else
            std::this_thread::sleep_for(kExitAfterOutputInterval);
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
            }
        }
        if (!line.empty()) {
            push_log(std::move(line));
            return;
        }
        break;
    }

    // frpc has ended; its last lines (the reason) may still be in the pipes.
    readers->wait_done(std::chrono::seconds(2));

    std::string retry_line;
    std::uint64_t generation = 0;
    bool start_watch = false;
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
            if (run_unresponsive_) {
                // The same program would hang again: no restart until the user acts.
                last_error_ =
                    unresponsive_text(frpc_path_.value_or("frpc"), hooks_.admin_answer_bound);
                last_cause_ = Cause::FrpcUnresponsive;
            } else {
                last_error_ = "frpc 退出 code=" + code + (reason ? ": " + *reason : "");
                last_cause_ = reason ? frpc_cause(*reason) : Cause::None;
                if (wanted_) retry_line = schedule_retry_locked(generation);
            }
        }
        start_watch = claim_server_watch_locked();
    }
    push_log("[control] frpc exited code=" + code);
    set_tunnels({});
    if (!retry_line.empty()) {
        push_log(std::move(retry_line));
        spawn_retry(generation);
    }
    if (start_watch) spawn_server_watch();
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
        want_locked(std::nullopt);
        running_config_.reset();
        attempts_ = 0;
        retry_due_.reset();
        ++retry_generation_;
        released = std::move(dir_lock_);
        local_down_.clear();
        start_note_.reset();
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

}  // namespace tovra
