#include "frpc/engine.hpp"

#include <array>
#include <system_error>
#include <thread>

#include "base/contract.hpp"
#include "base/text.hpp"
#include "config/frpc_toml.hpp"
#include "config/store.hpp"
#include "frpc/discovery.hpp"
#include "frpc/output_reader.hpp"
#include "platform/files.hpp"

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
    out["frpcPath"] = status.frpc_path ? ordered_json(*status.frpc_path) : ordered_json(nullptr);
    return out;
}

namespace {

// JSON string escaping written out by hand: every output line re-serialises the whole ring, and
// going through a JSON value first (copying every line into it, then dumping it) doubled the cost
// of each line. The output is what dump_compact gives for the same value.
void append_json_string(std::string& out, std::string_view s) {
    std::string repaired;
    if (!text::is_valid_utf8(s)) {
        repaired = text::sanitize_utf8(s);
        s = repaired;
    }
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

std::string to_json_text(const EngineStatus& status) {
    std::size_t size = 128;
    for (const auto& line : status.logs) size += line.size() + 3;
    std::string out;
    out.reserve(size);
    out += "{\"status\":\"";
    out += to_string(status.status);
    out += "\",\"pid\":";
    out += status.pid ? std::to_string(*status.pid) : "null";
    out += ",\"logs\":[";
    for (std::size_t i = 0; i < status.logs.size(); ++i) {
        if (i != 0) out += ',';
        append_json_string(out, status.logs[i]);
    }
    out += "],\"lastError\":";
    append_optional_string(out, status.last_error);
    out += ",\"frpcPath\":";
    append_optional_string(out, status.frpc_path);
    out += '}';
    return out;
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
    verdict.failure = has("login to server failed") || has("connect to server error") ||
                      (has("dial tcp") && (has("refused") || has("timeout")));
    return verdict;
}

LogRing::LogRing(std::size_t capacity) : capacity_(capacity) { lines_.reserve(capacity); }

void LogRing::push(std::string line) {
    if (lines_.size() < capacity_) {
        lines_.push_back(std::move(line));
        return;
    }
    lines_[oldest_] = std::move(line);
    oldest_ = (oldest_ + 1) % capacity_;
}

void LogRing::clear() {
    lines_.clear();  // keeps the storage
    oldest_ = 0;
}

void LogRing::copy_to(std::vector<std::string>& out) const {
    out.reserve(out.size() + lines_.size());
    for (std::size_t i = 0; i < lines_.size(); ++i)
        out.push_back(lines_[(oldest_ + i) % lines_.size()]);
}

FrpcEngine::FrpcEngine(EventSink& events, EngineHooks hooks, ConfigStore store)
    : events_(events), hooks_(std::move(hooks)), store_(std::move(store)) {
    if (!hooks_.find_executable) hooks_.find_executable = [] { return find_frpc_executable(); };
}

FrpcEngine::~FrpcEngine() = default;

Status FrpcEngine::start(const ClientConfig& config) {
    bool any_enabled = false;
    for (const auto& p : config.proxies) any_enabled = any_enabled || p.enabled;
    if (!any_enabled) return fail("请至少启用一条隧道");
    for (const auto& p : config.proxies)
        if (p.enabled && p.remote_port == 0)
            return fail("隧道「" + p.name + "」未分配远程端口，请先申请");

    auto dir = store_.data_dir();
    if (!dir) return fail(dir.error());
    if (auto st = platform::create_directories(*dir); !st) return fail(st.error());
    TOVRA_TRY(store_.save(config));

    if (hooks_.bind_leases) {
        try {
            hooks_.bind_leases(config);
        } catch (...) {  // a binding never stops a start
        }
    }

    {
        std::lock_guard lock(mutex_);
        if (child_) return fail("frpc 已在运行");
    }

    if (auto st = platform::create_directories(*dir); !st)
        return fail("创建工作目录失败: " + st.error());
    const fs::path toml_path = *dir / kTomlFileName;
    if (auto st = platform::create_directories(toml_path.parent_path()); !st)
        return fail(st.error());
    auto toml = render_frpc_toml(config);
    if (!toml) return fail(toml.error());
    if (auto st = platform::write_file_atomic(toml_path, *toml); !st) return fail(st.error());

    auto config_text = prepare_config_path(toml_path);
    if (!config_text) return fail(config_text.error());
    auto exe = hooks_.find_executable();
    if (!exe) return fail(exe.error());
    const std::string bin = path_text(*exe);
    const std::string cwd = path_text(*dir);

    auto started = platform::start_process({*exe, {"-c", *config_text}, *dir});
    if (!started)
        return fail("启动 frpc 失败: " + started.error() + "\n可执行文件: " + bin +
                    "\n配置: " + *config_text);
    const std::uint32_t pid = started->process.pid();

    std::uint64_t run = 0;
    bool overlapped = false;
    {
        std::lock_guard lock(mutex_);
        if (child_) {
            // Another start got here first while this one was launching. Installing this child
            // would orphan that one (nobody would watch or stop it), so this one is undone.
            overlapped = true;
        } else {
            run = ++runs_;
            child_.emplace(Child{std::move(started->process), run});
            pid_ = pid;
            status_ = EngineState::Starting;
            last_error_.reset();
            logs_.clear();
            frpc_path_ = bin;
        }
    }
    if (overlapped) {
        (void)started->process.kill();
        (void)started->process.wait();
        return fail("frpc 已在运行");
    }

    push_log("[control] frpc started pid=" + std::to_string(pid) + "\n  bin=" + bin +
             "\n  config=" + *config_text + "\n  cwd=" + cwd);

    try {
        start_threads(*started, run);
    } catch (const std::system_error& e) {
        // Without its threads the run would be unsupervised; better no frpc at all.
        stop();
        return fail("启动 frpc 失败: " + std::string(e.what()) + "\n可执行文件: " + bin +
                    "\n配置: " + *config_text);
    }
    return {};
}

void FrpcEngine::start_threads(platform::StartedProcess& started, std::uint64_t run) {
    auto self = shared_from_this();
    for (auto* pipe : {&started.stdout_pipe, &started.stderr_pipe}) {
        if (!*pipe) continue;
        std::thread([self, p = std::move(**pipe)]() mutable {
            read_output_lines(p, [&self](std::string line) { self->push_log(std::move(line)); });
        }).detach();
        pipe->reset();
    }
    std::thread([self, run] { self->watch_exit(run); }).detach();
}

void FrpcEngine::watch_exit(std::uint64_t run) {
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
                last_error_ = exited.error();
                line = "[control] wait error: " + exited.error();
            } else if (!exited->has_value()) {
                continue;
            } else {
                const std::string code = std::to_string(static_cast<std::int32_t>(**exited));
                child_.reset();
                pid_.reset();
                if (status_ != EngineState::Stopped) {
                    status_ = EngineState::Abnormal;
                    last_error_ = "frpc 退出 code=" + code;
                }
                line = "[control] frpc exited code=" + code;
            }
        }
        push_log(std::move(line));
        return;
    }
}

void FrpcEngine::stop() {
    std::optional<Child> taken;
    {
        std::lock_guard lock(mutex_);
        status_ = EngineState::Stopped;
        pid_.reset();
        last_error_.reset();
        taken.swap(child_);
    }
    if (taken) {
        (void)taken->process.kill();
        (void)taken->process.wait();
    }
    push_log("[control] frpc stopped");
}

EngineStatus FrpcEngine::snapshot() const {
    EngineStatus out;
    std::lock_guard lock(mutex_);
    out.status = status_;
    out.pid = pid_;
    logs_.copy_to(out.logs);
    out.last_error = last_error_;
    out.frpc_path = frpc_path_;
    return out;
}

void FrpcEngine::push_log(std::string line) {
    const LineVerdict verdict = classify_line(line);
    std::string payload = json_string_text(line);
    {
        std::lock_guard lock(mutex_);
        if (verdict.success && status_ == EngineState::Starting) status_ = EngineState::Connected;
        if (verdict.failure) {
            status_ = EngineState::Abnormal;
            last_error_ = line;
        }
        logs_.push(std::move(line));
    }
    emit(contract::kEventLog, std::move(payload));
    emit(contract::kEventStatus, to_json_text(snapshot()));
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
}

}  // namespace tovra
