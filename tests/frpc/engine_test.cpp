#include "frpc/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <mutex>
#include <thread>

#include "config/store.hpp"
#include "frpc/helpers.hpp"
#include "platform/files.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::wait_until;

class RecordingSink final : public EventSink {
  public:
    struct Event {
        std::string name;
        std::string payload;
    };
    void emit(std::string_view name, std::string payload) noexcept override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(name), std::move(payload)});
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

ProxyRule tunnel(std::string name, std::uint16_t remote_port, bool enabled = true) {
    return testing::tcp_tunnel(std::move(name), 9, remote_port, enabled);
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_.server_addr = "127.0.0.1";
        config_.server_port = frps_.port();
        // Never frpc's usual admin port: another frpc on the machine may hold it.
        config_.web_port = testing::closed_port();
        config_.proxies = {tunnel("ssh", testing::closed_port())};
        EngineHooks hooks;
        hooks.bind_leases = [this](const ClientConfig& c) {
            // A platform that has not answered yet, for as long as a test holds it.
            wait_until([this] { return !hold_binds_.load(); }, std::chrono::seconds(10));
            std::lock_guard lock(bound_mutex_);
            bound_.push_back(c.proxies.size());
        };
        hooks.find_executable = [this]() -> Result<fs::path> {
            if (exe_.empty()) return fail("找不到 frpc 可执行文件。已尝试:\n(test)");
            return exe_;
        };
        // Most of these frpcs are scripts; what `-v` says is tested on its own.
        hooks.frpc_version = [this](const fs::path& p) {
            std::lock_guard lock(version_mutex_);
            return version_(p);
        };
        engine_ = std::make_shared<FrpcEngine>(sink_, std::move(hooks));
    }
    void TearDown() override {
        engine_->stop();
        engine_->close_events();
    }

    fs::path data_dir() const { return data_.path() / "com.molvek.tovra"; }
    EngineStatus status() const { return engine_->snapshot(); }
    bool in_state(EngineState s) const { return status().status == s; }
    // A script standing in for frpc that just stays alive.
    fs::path sleeper() { return testing::write_script(scripts_.path() / "frpc", "exec sleep 60"); }

    testing::TempDir data_;
    testing::TempDir scripts_;
    testing::ScopedEnv xdg_{"TOVRA_DATA_HOME", data_.path().string()};
    testing::LoopbackListener frps_;
    RecordingSink sink_;
    ClientConfig config_ = default_config();
    fs::path exe_ = testing::standin_path();
    // Most of these frpcs are scripts; what `-v` says is tested on its own.
    static Result<FrpcVersion> fixed_version(const fs::path&) { return FrpcVersion{0, 65, 0}; }
    std::function<Result<FrpcVersion>(const fs::path&)> version_ = fixed_version;
    std::mutex version_mutex_;  // a restart asks on its own thread
    // The bindings run beside the start: what they have sent once they are done.
    std::vector<std::size_t> bound() {
        wait_until([this] {
            std::lock_guard lock(bound_mutex_);
            return bound_.size() >= bound_wanted_;
        });
        std::lock_guard lock(bound_mutex_);
        return bound_;
    }
    std::mutex bound_mutex_;
    std::vector<std::size_t> bound_;
    std::size_t bound_wanted_ = 1;
    std::atomic<bool> hold_binds_{false};
    std::shared_ptr<FrpcEngine> engine_;
};

TEST_F(EngineTest, RunAgainstTheStandInFromStartToStop) {
    config_.proxies = {tunnel("na\"me\\é", testing::closed_port()),
                       tunnel("off", 0, /*enabled=*/false)};
    ASSERT_TRUE(engine_->start(config_).ok());
    EngineStatus s = status();
    ASSERT_TRUE(s.pid.has_value());
    EXPECT_EQ(s.frpc_path, exe_.string());
    const std::string toml = (fs::canonical(data_dir()) / "frpc.toml").string();
    EXPECT_EQ(s.logs.at(0),
              "[control] frpc started pid=" + std::to_string(*s.pid) + "\n  bin=" + exe_.string() +
                  "\n  version=0.65.0\n  config=" + toml + "\n  cwd=" + data_dir().string());
    EXPECT_TRUE(fs::exists(data_dir() / kConfigFileName));
    EXPECT_THAT(bound(), ElementsAre(2u));

    ASSERT_TRUE(wait_until([&] { return in_state(EngineState::Connected); }));
    ASSERT_TRUE(wait_until([&] { return status().logs.size() >= 4; }));
    // The name went through frpc.toml's escaping and back.
    EXPECT_THAT(status().logs.at(2), HasSubstr("proxy added: [na\"me\\é]"));

    // A second start while running: the configuration is saved, then refused; no start, so no
    // binding; the running process and its log are untouched.
    const auto before = status();
    auto second = engine_->start(config_);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "frpc 已在运行");
    EXPECT_EQ(bound().size(), 1u);
    EXPECT_EQ(status().pid, before.pid);
    EXPECT_EQ(status().logs, before.logs);

    engine_->stop();
    s = status();
    EXPECT_EQ(s.status, EngineState::Stopped);
    EXPECT_FALSE(s.pid);
    EXPECT_FALSE(s.last_error);
    EXPECT_EQ(s.frpc_path, exe_.string());
    EXPECT_EQ(s.logs.back(), "[control] frpc stopped");
    EXPECT_TRUE(testing::live_children().empty());
    // The watcher finds nothing to report after a stop.
    std::this_thread::sleep_for(FrpcEngine::kExitPollInterval * 2);
    EXPECT_EQ(status().logs.back(), "[control] frpc stopped");
}

TEST_F(EngineTest, ExitOnItsOwnTurnsAbnormalWithTheCode) {
    struct Case {
        const char* name;
        std::string script;  // empty: the stand-in exiting after its three login lines
        int code;
    } cases[] = {
        {"stand-in exits with 1 while connected", "", 1},
        {"killed by a signal", "kill -9 $$", 137},
        {"clean exit still counts as unexpected", "exit 0", 0},
        // The exit is heard when the output ends; without that, by asking now and then.
        {"closes its output and lives on a moment", "exec >/dev/null 2>&1; sleep 0.3; exit 4", 4},
        {"leaves its output to a child that outlives it", "sleep 7 & exit 5", 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnv after("TOVRA_STANDIN_EXIT_AFTER", "3");
        testing::ScopedEnv code("TOVRA_STANDIN_EXIT_CODE", "1");
        exe_ = c.script.empty() ? testing::standin_path()
                                : testing::write_script(scripts_.path() / "frpc", c.script);
        ASSERT_TRUE(engine_->start(config_).ok());
        const std::string exit_line = "[control] frpc exited code=" + std::to_string(c.code);
        ASSERT_TRUE(wait_until([&] { return testing::retry_planned(status()); }))
            << ::testing::PrintToString(status().logs);
        EngineStatus s = status();
        // The tunnels are still wanted: a restart is planned after the exit.
        ASSERT_GE(s.logs.size(), 3u);
        EXPECT_EQ(s.logs[s.logs.size() - 2], exit_line);
        EXPECT_EQ(s.logs.back(), "[control] restarting frpc in 2 s (attempt 1)");
        EXPECT_EQ(s.attempts, 1u);
        EXPECT_EQ(s.status, EngineState::Abnormal);
        EXPECT_EQ(s.last_error, "frpc 退出 code=" + std::to_string(c.code));
        EXPECT_FALSE(s.pid);
        if (c.script.empty()) {
            EXPECT_THAT(s.logs.at(3), HasSubstr("start proxy success"));
        }
        // The next case starts from a stopped engine: this one's planned restart must not fire
        // into it.
        engine_->stop();
    }
    // After an exit a new start is accepted.
    exe_ = sleeper();
    EXPECT_TRUE(engine_->start(config_).ok());
}

TEST_F(EngineTest, AFrpcFoundUnusableAtARestartEndsTheRetries) {
    testing::ScopedEnv after("TOVRA_STANDIN_EXIT_AFTER", "3");
    ASSERT_TRUE(engine_->start(config_).ok());
    EXPECT_EQ(status().frpc_version, "0.65.0");
    EXPECT_EQ(status().frpc_support, "tested");
    ASSERT_TRUE(wait_until([&] { return testing::retry_planned(status()); }));
    {
        // Replaced meanwhile by a release that cannot read frpc.toml.
        std::lock_guard lock(version_mutex_);
        version_ = [](const fs::path&) -> Result<FrpcVersion> {
            return fail(Cause::FrpcUnsupported, "frpc 版本过旧：/x/frpc 是 frpc 0.51.3");
        };
    }
    ASSERT_TRUE(wait_until([&] { return status().last_error_cause == Cause::FrpcUnsupported; },
                           std::chrono::seconds(10)));
    const EngineStatus s = status();
    EXPECT_EQ(s.status, EngineState::Abnormal);
    EXPECT_EQ(s.last_error, "frpc 版本过旧：/x/frpc 是 frpc 0.51.3");
    EXPECT_FALSE(s.retry_in_ms) << "no restart is planned";
    EXPECT_EQ(s.logs.back(), "[control] restart failed: frpc 版本过旧：/x/frpc 是 frpc 0.51.3");
}

TEST(EngineAdminBound, AFrpcThatNeverAnswersIsEndedWithItsOwnCauseAndNotRestarted) {
    testing::TempDir data;
    testing::TempDir scripts;
    testing::ScopedEnv xdg("TOVRA_DATA_HOME", data.path().string());
    RecordingSink sink;
    EngineHooks hooks;
    hooks.find_executable = [] { return fail(Cause::FrpcMissing, "not this one"); };
    hooks.frpc_version = [](const fs::path&) -> Result<FrpcVersion> {
        return FrpcVersion{0, 52, 1};
    };
    hooks.admin_answer_bound = std::chrono::milliseconds(700);
    auto engine = std::make_shared<FrpcEngine>(sink, std::move(hooks));
    ClientConfig config = default_config();
    config.web_port = testing::closed_port();
    config.proxies = {tunnel("a", testing::closed_port())};
    // The user's own choice of program: it runs instead of the one discovery finds.
    config.frpc_program =
        testing::write_script(scripts.path() / "my frpc", "exec sleep 60").string();
    ASSERT_TRUE(engine->start(config).ok());
    EngineStatus s = engine->snapshot();
    EXPECT_EQ(s.frpc_path, config.frpc_program);
    EXPECT_EQ(s.frpc_support, "untested");
    const auto pid = *s.pid;
    ASSERT_TRUE(wait_until([&] { return !engine->snapshot().pid; }, std::chrono::seconds(10)));
    s = engine->snapshot();
    EXPECT_EQ(s.status, EngineState::Abnormal);
    EXPECT_EQ(s.last_error_cause, Cause::FrpcUnresponsive);
    EXPECT_THAT(*s.last_error, HasSubstr(*config.frpc_program));
    EXPECT_FALSE(s.retry_in_ms);
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the hung frpc is gone";
    engine->stop();
    engine->close_events();
}

TEST_F(EngineTest, RefusedLoginTurnsAbnormalOnTheLine) {
    config_.server_port = testing::closed_port();
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return testing::retry_planned(status()); }));
    EngineStatus s = status();
    EXPECT_EQ(s.status, EngineState::Abnormal);
    EXPECT_THAT(s.logs,
                ::testing::Contains(HasSubstr("connect to server error: dial tcp 127.0.0.1:")));
    EXPECT_THAT(s.logs, ::testing::Contains(::testing::StartsWith("login to the server failed")));
    // The exit keeps the line that says why.
    EXPECT_THAT(s.logs, ::testing::Contains("[control] frpc exited code=1"));
    ASSERT_TRUE(s.last_error);
    EXPECT_THAT(*s.last_error, ::testing::StartsWith("frpc 退出 code=1: "));
    EXPECT_THAT(*s.last_error, HasSubstr("dial tcp 127.0.0.1:"));
    EXPECT_EQ(s.last_error_cause, Cause::ServerUnreachable);
}

TEST_F(EngineTest, StartFailuresInOrderAndTheEngineUntouched) {
    testing::TempDir not_a_dir_parent;
    std::ofstream(not_a_dir_parent.path() / "file") << "x";
    struct Case {
        const char* name;
        std::function<void(ClientConfig&)> change;
        std::string error_prefix;
        bool config_saved;
        Cause cause = Cause::None;  // checked when set
    } cases[] = {
        {"nothing enabled", [](ClientConfig& c) { c.proxies = {tunnel("a", 7001, false)}; },
         "请至少启用一条隧道", false},
        {"enabled without a port",
         [](ClientConfig& c) {
             c.proxies = {tunnel("a", 7001, false), tunnel("web", 0)};
         },
         "隧道「web」未分配远程端口，请先申请", false},
        {"no frpc", [this](ClientConfig&) { exe_.clear(); },
         "找不到 frpc 可执行文件。已尝试:", true},
        {"frpc cannot be executed",
         [this](ClientConfig&) {
             exe_ = testing::write_script(scripts_.path() / "frpc", "exit 0", false);
         },
         "启动 frpc 失败: Permission denied", true},
        {"a chosen frpc that is gone", [](ClientConfig& c) { c.frpc_program = " /nowhere/frpc "; },
         "找不到所选的 frpc 程序: /nowhere/frpc", true, Cause::FrpcMissing},
        {"a chosen frpc named by a relative path",
         [](ClientConfig& c) { c.frpc_program = "bin/frpc"; },
         "所选的 frpc 程序须写完整路径: bin/frpc", true, Cause::FrpcMissing},
        // What a program says to -v decides before it runs: no retry loop of its own errors.
        {"frpc too old to read frpc.toml",
         [this](ClientConfig&) {
             exe_ = testing::write_script(scripts_.path() / "frpc", "echo 0.51.3");
             version_ = [](const fs::path& p) { return probe_frpc_version(p); };
         },
         "frpc 版本过旧：", true, Cause::FrpcUnsupported},
        {"a program that is no frpc",
         [this](ClientConfig&) {
             exe_ = testing::write_script(scripts_.path() / "frpc", "echo frpc version 0.30.0");
             version_ = [](const fs::path& p) { return probe_frpc_version(p); };
         },
         "无法识别的 frpc：", true, Cause::FrpcUnsupported},
        {"a program that says nothing and hangs",
         [this](ClientConfig&) {
             exe_ = sleeper();
             version_ = [](const fs::path& p) {
                 return probe_frpc_version(p, std::chrono::milliseconds(300));
             };
         },
         "frpc 没有应答：", true, Cause::FrpcUnsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data_dir());
        exe_ = testing::standin_path();
        version_ = fixed_version;
        ClientConfig config = config_;
        c.change(config);
        const auto before = status();
        auto r = engine_->start(config);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().substr(0, c.error_prefix.size()), c.error_prefix) << r.error();
        if (c.cause != Cause::None) {
            EXPECT_EQ(r.cause(), c.cause);
        }
        EXPECT_EQ(fs::exists(data_dir() / kConfigFileName), c.config_saved);
        // frpc.toml is written before frpc is looked for.
        EXPECT_EQ(fs::exists(data_dir() / kTomlFileName), c.config_saved);
        EXPECT_EQ(status().logs, before.logs);
        EXPECT_EQ(status().status, EngineState::Stopped);
        EXPECT_TRUE(testing::live_children().empty());
    }
    exe_ = testing::standin_path();
    version_ = fixed_version;
    auto r = engine_->start(config_);
    EXPECT_TRUE(r.ok());
    exe_ = testing::write_script(scripts_.path() / "frpc", "exit 0", false);
    engine_->stop();
    r = engine_->start(config_);
    EXPECT_THAT(r.error(), HasSubstr("\n可执行文件: " + exe_.string() + "\n配置: " +
                                     (fs::canonical(data_dir()) / "frpc.toml").string()));

    // The data directory cannot be created.
    testing::ScopedEnv xdg("TOVRA_DATA_HOME", (not_a_dir_parent.path() / "file").string());
    r = engine_->start(config_);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("Not a directory"));
}

TEST_F(EngineTest, SecondHostOnTheSameDataFolderStartsNothingAndWritesNothing) {
    fs::create_directories(data_dir());
    auto holder = std::make_unique<testing::ForeignLockHolder>(data_dir() / "tovra.lock");
    auto r = engine_->start(config_);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("正被另一个 TOVRA 程序使用"));
    EXPECT_FALSE(fs::exists(data_dir() / kConfigFileName));
    EXPECT_FALSE(fs::exists(data_dir() / kTomlFileName));
    EXPECT_TRUE(bound_.empty());
    EXPECT_EQ(status().status, EngineState::Stopped);

    // The first host dies; its lock goes with it and this host takes over.
    holder.reset();
    ASSERT_TRUE(engine_->start(config_).ok());
    // While this host means to run frpc (also after frpc ends by itself) nobody else may.
    EXPECT_THROW(testing::ForeignLockHolder(data_dir() / "tovra.lock"), std::runtime_error);
    engine_->stop();
    EXPECT_NO_THROW(testing::ForeignLockHolder(data_dir() / "tovra.lock"));
}

TEST_F(EngineTest, OverlappingStartsLeaveExactlyOneSupervisedFrpc) {
    exe_ = sleeper();
    constexpr int kStarters = 8;
    std::barrier sync(kStarters);
    std::vector<std::string> results(kStarters);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kStarters; ++i)
            threads.emplace_back([&, i] {
                sync.arrive_and_wait();
                auto r = engine_->start(config_);
                results[i] = r.ok() ? "ok" : r.error();
            });
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 1);
    EXPECT_EQ(std::count(results.begin(), results.end(), "frpc 已在运行"), kStarters - 1);
    // The starting threads have ended; the one child must still be alive and be the engine's.
    std::this_thread::sleep_for(FrpcEngine::kExitPollInterval + std::chrono::milliseconds(200));
    const auto pid = status().pid;
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(testing::live_children(), std::set<int>{static_cast<int>(*pid)});
    EXPECT_EQ(status().status, EngineState::Starting);
    engine_->stop();
    EXPECT_TRUE(testing::live_children().empty());
}

// Another frpc program cannot be reloaded into: a restart runs it.
TEST_F(EngineTest, ApplyWithAnotherFrpcProgramRestartsWithIt) {
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return in_state(EngineState::Connected); }));
    ClientConfig chosen = config_;
    chosen.frpc_program = sleeper().string();
    ASSERT_TRUE(engine_->apply(chosen).ok());
    EXPECT_EQ(status().frpc_path, chosen.frpc_program) << "a reload would keep the old program";
}

// Each start or apply confirms the leases once, also when apply falls back to a (re)start, and
// frpc never waits for the platform's answer.
TEST_F(EngineTest, ApplyBindsTheLeasesOnceBesideTheStart) {
    exe_ = sleeper();
    hold_binds_ = true;
    ASSERT_TRUE(engine_->apply(config_).ok());  // nothing runs: a start
    EXPECT_TRUE(status().pid.has_value()) << "frpc started while the binding was unanswered";
    {
        std::lock_guard lock(bound_mutex_);
        EXPECT_TRUE(bound_.empty());
    }
    hold_binds_ = false;
    EXPECT_EQ(bound().size(), 1u);
    ClientConfig moved = config_;
    moved.server_port = testing::closed_port();  // cannot be reloaded: a restart
    ASSERT_TRUE(engine_->apply(moved).ok());
    bound_wanted_ = 2;
    EXPECT_EQ(bound().size(), 2u);
}

// From each state, one line: where the state goes and what the last error becomes.
TEST_F(EngineTest, StateTransitionsOfLogLines) {
    const std::string refused =
        "2026-01-02 03:04:05.678 [W] [client/service.go:304] login to server failed: dial tcp "
        "127.0.0.1:7000: connect: connection refused";
    struct Case {
        EngineState from;
        std::string line;
        EngineState to;
        std::optional<std::string> last_error;  // "=" keeps what the state had
    } cases[] = {
        {EngineState::Starting, "[ssh] start proxy success", EngineState::Connected, std::nullopt},
        {EngineState::Starting, "Login To Server Success, Get Run Id [x]", EngineState::Connected,
         std::nullopt},
        {EngineState::Starting, "PROXY ADDED: [ssh]", EngineState::Connected, std::nullopt},
        {EngineState::Starting, "just chatter", EngineState::Starting, std::nullopt},
        {EngineState::Starting, "dial tcp 1.2.3.4:7000: no route to host", EngineState::Starting,
         std::nullopt},
        {EngineState::Starting, "connection refused", EngineState::Starting, std::nullopt},
        {EngineState::Starting, "dial tcp 127.0.0.1:7000: i/o timeout", EngineState::Abnormal,
         "dial tcp 127.0.0.1:7000: i/o timeout"},
        {EngineState::Starting, "start proxy success; login to server failed",
         EngineState::Abnormal, "start proxy success; login to server failed"},
        {EngineState::Connected, "Connect To Server Error: EOF", EngineState::Abnormal,
         "Connect To Server Error: EOF"},
        // What frpc writes on standard error when its first login is refused.
        {EngineState::Starting, "login to the server failed: token in login doesn't match",
         EngineState::Abnormal, "login to the server failed: token in login doesn't match"},
        {EngineState::Connected, "[ssh] start proxy success", EngineState::Connected, std::nullopt},
        // One visitor's or one work connection's trouble is the tunnel's, not the engine's.
        {EngineState::Connected,
         "2026-01-02 03:04:05.678 [E] [proxy/proxy.go:237] [a1] [dead] connect to local service "
         "[127.0.0.1:18099] error: dial tcp 127.0.0.1:18099: connect: connection refused",
         EngineState::Connected, std::nullopt},
        {EngineState::Starting,
         "[a1] start new work connection error: dial tcp 127.0.0.1:7000: i/o timeout",
         EngineState::Starting, std::nullopt},
        // Only frpc's own output brings an abnormal state back, never a line of the engine's.
        {EngineState::Abnormal, "[ssh] start proxy success", EngineState::Abnormal, refused},
        {EngineState::Stopped, "[ssh] start proxy success", EngineState::Stopped, std::nullopt},
        {EngineState::Stopped, "dial tcp x: connection REFUSED", EngineState::Abnormal,
         "dial tcp x: connection REFUSED"},
    };
    exe_ = sleeper();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + " from " + std::string(to_string(c.from)));
        engine_->stop();
        if (c.from != EngineState::Stopped) {
            ASSERT_TRUE(engine_->start(config_).ok());
        }
        if (c.from == EngineState::Connected) engine_->push_log("proxy added: [ssh]");
        if (c.from == EngineState::Abnormal) engine_->push_log(refused);
        ASSERT_EQ(status().status, c.from);

        engine_->push_log(c.line);
        EngineStatus s = status();
        EXPECT_EQ(s.status, c.to);
        EXPECT_EQ(s.last_error, c.last_error);
        EXPECT_EQ(s.logs.back(), c.line);
    }
}

TEST_F(EngineTest, SameFrpcReportingSuccessAgainComesBackToConnectedButAnExitStays) {
    // The script writes each step once the test lets it (a file appears), so every state can be
    // looked at in between.
    const fs::path gate = scripts_.path();
    auto step = [&](const char* name) { std::ofstream(gate / name) << ""; };
    auto wait_for = [&](const std::string& name) {
        return "while [ ! -e '" + (gate / name).string() + "' ]; do sleep 0.02; done; ";
    };
    const std::string lost =
        "connect to server error: dial tcp 127.0.0.1:7000: connect: "
        "connection refused";
    exe_ = testing::write_script(
        scripts_.path() / "frpc",
        "echo 'login to server success, get run id [a]'; " + wait_for("1") + "echo '" + lost +
            "'; " + wait_for("2") + "echo 'login to server success, get run id [a]'; " +
            wait_for("3") + "echo '" + lost + "'; " + wait_for("4") + "exit 1");
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return in_state(EngineState::Connected); }));
    step("1");
    ASSERT_TRUE(wait_until([&] { return in_state(EngineState::Abnormal); }));
    EXPECT_EQ(status().last_error, lost);
    step("2");
    ASSERT_TRUE(wait_until([&] { return in_state(EngineState::Connected); }));
    EXPECT_EQ(status().last_error, lost) << "the cause stays readable";
    step("3");
    ASSERT_TRUE(wait_until([&] { return in_state(EngineState::Abnormal); }));
    step("4");
    ASSERT_TRUE(wait_until([&] { return testing::retry_planned(status()); }));
    EXPECT_THAT(status().logs, ::testing::Contains("[control] frpc exited code=1"));
    EXPECT_EQ(status().status, EngineState::Abnormal);
    EXPECT_EQ(status().last_error, "frpc 退出 code=1: " + lost) << "the exit keeps the reason";
    // A success line that still drains after the exit does not undo it.
    engine_->push_log("login to server success");
    EXPECT_EQ(status().status, EngineState::Abnormal);
}

TEST_F(EngineTest, RingKeepsTheLast500AndALineSendsTheStatusOnlyWhenItChanged) {
    for (int i = 1; i <= 501; ++i) engine_->push_log("line " + std::to_string(i));
    EngineStatus s = status();
    ASSERT_EQ(s.logs.size(), 500u);
    EXPECT_EQ(s.logs.front(), "line 2");
    EXPECT_EQ(s.logs.back(), "line 501");

    // Every line is a log event; the state travels once, after the first line, since no later
    // line changed it (under a flood a status per line cost every listener a parse and a wake).
    auto events = sink_.events();
    ASSERT_EQ(events.size(), 501u + 1);
    EXPECT_EQ(events[0].name, "frpc://log");
    EXPECT_EQ(events[1].name, "frpc://status");
    for (std::size_t i = 2; i < events.size(); ++i) EXPECT_EQ(events[i].name, "frpc://log");
    EXPECT_EQ(events.back().payload, "\"line 501\"");
    // A status does not carry the ring: its cost stays flat however full the ring is.
    EXPECT_EQ(events[1].payload,
              R"({"status":"stopped","pid":null,"lastError":null,"lastErrorCause":null,)"
              R"("frpcPath":null,"frpcVersion":null,"frpcSupport":null,)"
              R"("retryInMs":null,"attempts":0,"summary":{"state":"idle","running":0,)"
              R"("wanted":0,"text":"没有开启的隧道","detail":""}})");
    EXPECT_EQ(status().logs.front(), "line 2") << "the ring stays readable from a snapshot";

    // A line that changes the state sends the new one right after it.
    engine_->push_log("dial tcp x: connection refused");
    events = sink_.events();
    ASSERT_EQ(events.back().name, "frpc://status");
    EXPECT_NE(events.back().payload.find(R"("status":"abnormal")"), std::string::npos);
    EXPECT_EQ(events[events.size() - 2].payload, "\"dial tcp x: connection refused\"");

    // stop: its control line, then the stopped state it brings back.
    engine_->stop();
    events = sink_.events();
    EXPECT_EQ(events[events.size() - 2].payload, "\"[control] frpc stopped\"");
    EXPECT_NE(events.back().payload.find(R"("status":"stopped")"), std::string::npos);

    // Once the host has closed the events, lines still enter the ring but nothing is emitted.
    engine_->close_events();
    engine_->push_log("after close");
    EXPECT_EQ(sink_.events().size(), events.size());
    EXPECT_EQ(status().logs.back(), "after close");
}

TEST_F(EngineTest, StartEmptiesTheRingAndPipesAreReadToTheEnd) {
    engine_->push_log("old");
    exe_ = testing::write_script(scripts_.path() / "frpc",
                                 "printf 'out 1\\r\\n\\265\\307\\n   \\n'; echo 'err 1' >&2; "
                                 "printf 'tail without newline'");
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return testing::retry_planned(status()); }));
    auto logs = status().logs;
    ASSERT_EQ(logs.size(), 6u);
    // The run's start is announced once, before its first line, so the page can drop the lines
    // of the previous run; no status carries the ring.
    const auto events = sink_.events();
    std::vector<std::string> seen;
    for (const auto& e : events) {
        const json payload = json::parse(e.payload);
        if (e.name == "frpc://status") {
            EXPECT_EQ(payload.count("logs"), 0u);
        }
        if (e.name == "frpc://run") seen.push_back("run pid=" + payload["pid"].dump());
        const std::string started = "[control] frpc started pid=";
        if (e.name == "frpc://log" && payload.get<std::string>().starts_with(started))
            seen.push_back("line pid=" + std::to_string(std::stoul(
                                             payload.get<std::string>().substr(started.size()))));
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].substr(0, 4), "run ");
    EXPECT_EQ(seen[0].substr(4), seen[1].substr(5)) << "the run is announced before its first line";
    EXPECT_THAT(logs[0], HasSubstr("[control] frpc started"));
    // The two readers run side by side, so only their set is fixed; the exit is judged once
    // both have read to the end.
    EXPECT_THAT(std::vector<std::string>(logs.begin() + 1, logs.begin() + 4),
                ::testing::UnorderedElementsAre("out 1", "err 1", "tail without newline"));
    EXPECT_EQ(logs[4], "[control] frpc exited code=0");
}

// A line's log event is escaped by hand; it must equal what the JSON library writes for the same
// string, including every character that needs escaping.
TEST(EngineStatusJson, LogLineTextMatchesTheJsonLibrary) {
    for (const std::string line :
         {"plain", "quote \" backslash \\ slash /", "ctl \b\f\n\r\t \x01\x1f \x7f", "隧道 é 😀",
          "[control] frpc started pid=1\n  bin=/x"})
        EXPECT_EQ(json_string_text(line), dump_compact(json(line)));
    // Bytes that are not UTF-8 still give valid JSON.
    EXPECT_TRUE(parse_json_strict(json_string_text("bad \xFF\xFE end")).ok());
    // The status event's text leaves out the ring and keeps the declared order.
    EngineStatus s;
    s.logs = {"x"};
    EXPECT_EQ(to_json_text_without_logs(s),
              R"({"status":"stopped","pid":null,"lastError":null,)"
              R"("lastErrorCause":null,"frpcPath":null,"frpcVersion":null,"frpcSupport":null,)"
              R"("retryInMs":null,"attempts":0,"summary":)"
              R"({"state":"idle","running":0,"wanted":0,"text":"没有开启的隧道",)"
              R"("detail":""}})");
}

}  // namespace
}  // namespace tovra
