// Getting frpc logged in again as soon as it can be: when the lost server answers again, when the
// machine wakes and when its network changes. frpc is a script here, the server a scripted
// answer; the real pair is in tunnel_truth_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "frpc/engine.hpp"
#include "frpc/helpers.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::wait_until;

constexpr const char* kLost =
    "connect to server error: dial tcp 127.0.0.1:7000: connect: connection refused";

class Reconnect : public ::testing::Test {
  protected:
    void SetUp() override {
        config_.server_addr = "127.0.0.1";
        config_.server_port = 7000;  // never dialled: the answer is scripted
        config_.web_port = testing::closed_port();
        config_.proxies = {testing::tcp_tunnel("ssh", 9, testing::closed_port())};
        EngineHooks hooks;
        hooks.find_executable = [this]() -> Result<fs::path> { return exe_; };
        // The scripted frpc answers no -v: it passes for a tested release.
        hooks.frpc_version = [](const fs::path&) -> Result<FrpcVersion> {
            return FrpcVersion{0, 65, 0};
        };
        hooks.server_answers = [this](const std::string& host, std::uint16_t port) {
            EXPECT_EQ(host + ":" + std::to_string(port), "127.0.0.1:7000");
            ++looks_;
            return answers_.load();
        };
        engine_ = std::make_shared<FrpcEngine>(sink_, std::move(hooks));
    }
    void TearDown() override {
        engine_->stop();
        engine_->close_events();
    }

    // frpc that logs in, and on its first run only then loses the server (or, with `exits`,
    // fails its login and ends as frpc does when the server cannot be reached at the start).
    void script(bool exits = false) {
        const std::string marker = (scripts_.path() / "ran").string();
        const std::string first =
            exits ? std::string(
                        "echo 'login to the server failed: dial tcp 127.0.0.1:7000: "
                        "connect: connection refused'; exit 1")
                  : std::string("echo 'login to server success, get run id [a]'; echo '") + kLost +
                        "'; exec sleep 60";
        exe_ = testing::write_script(scripts_.path() / "frpc",
                                     "if [ -e '" + marker +
                                         "' ]; then echo 'login to server success, get run id "
                                         "[b]'; exec sleep 60; fi; : > '" +
                                         marker + "'; " + first);
    }
    EngineStatus status() const { return engine_->snapshot(); }
    bool connected_anew(std::uint32_t first_pid) const {
        const EngineStatus s = status();
        return s.status == EngineState::Connected && s.pid && *s.pid != first_pid;
    }
    std::uint32_t start_until(EngineState state) {
        EXPECT_TRUE(engine_->start(config_).ok());
        EXPECT_TRUE(wait_until([&] { return status().status == state; }));
        return status().pid.value_or(0);
    }

    testing::TempDir data_;
    testing::TempDir scripts_;
    testing::ScopedEnv xdg_{"TOVRA_DATA_HOME", data_.path().string()};
    NullEventSink sink_;
    ClientConfig config_ = default_config();
    fs::path exe_;
    std::atomic<bool> answers_{false};
    std::atomic<int> looks_{0};
    std::shared_ptr<FrpcEngine> engine_;
};

TEST_F(Reconnect, ServerAnsweringAgainLogsInAtOnceWithoutCountingAFailure) {
    script();
    const auto first = start_until(EngineState::Abnormal);
    // Looked at while it is down, not hammered: a look every quarter second.
    ASSERT_TRUE(wait_until([&] { return looks_ >= 3; }));
    EXPECT_EQ(status().pid, first) << "frpc stays while the server is down";
    answers_ = true;
    ASSERT_TRUE(wait_until([&] { return connected_anew(first); }, std::chrono::seconds(5)));
    const EngineStatus s = status();
    EXPECT_EQ(s.attempts, 0u);
    EXPECT_FALSE(s.retry_in_ms);
    EXPECT_THAT(s.logs, Contains("login to server success, get run id [b]"));
    // Connected again: the watch has ended.
    const int looks = looks_;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(looks_, looks);
}

TEST_F(Reconnect, FirstLoginFailedBringsTheBackOffForwardWhenTheServerAnswers) {
    script(/*exits=*/true);
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return testing::retry_planned(status()); }));
    ASSERT_TRUE(wait_until([&] { return looks_ >= 2; }));
    answers_ = true;
    // The first restart is due 2 s after the exit; the server's answer comes well before.
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return status().status == EngineState::Connected; }));
    EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(1500));
}

TEST_F(Reconnect, ServerThatNeverWentAwayIsNoReasonToRestart) {
    // It accepts connections yet frpc says it cannot log in: restarting would not help and,
    // repeated, would be a loop.
    answers_ = true;
    script();
    const auto first = start_until(EngineState::Abnormal);
    ASSERT_TRUE(wait_until([&] { return looks_ >= 4; }));
    EXPECT_EQ(status().pid, first);
}

TEST_F(Reconnect, NothingIsWatchedOnceTheTunnelsAreOff) {
    script();
    start_until(EngineState::Abnormal);
    ASSERT_TRUE(wait_until([&] { return looks_ >= 1; }));
    engine_->stop();
    const int looks = looks_;
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(looks_, looks);
    answers_ = true;
    engine_->reconnect_now(/*resumed=*/true);
    EXPECT_FALSE(status().pid);
    EXPECT_EQ(status().status, EngineState::Stopped);
}

TEST_F(Reconnect, ResumeAndNetworkChangeLogInWhereThatHelps) {
    struct Case {
        const char* name;
        bool lose_server;  // frpc's connection is lost when the event comes
        bool resumed;
        bool logs_in_anew;
        const char* line;
    } cases[] = {
        {"connected, network changed", false, false, false, ""},
        {"connected, resumed", false, true, true, "系统已从睡眠中恢复"},
        {"lost, network changed", true, false, true, "网络有变化"},
        {"lost, resumed", true, true, true, "系统已从睡眠中恢复"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(scripts_.path() / "ran");
        if (c.lose_server)
            script();
        else
            exe_ = testing::write_script(scripts_.path() / "frpc",
                                         "echo 'login to server success'; exec sleep 60");
        // The server is up all along, so only the event can bring frpc back.
        answers_ = true;
        const auto first =
            start_until(c.lose_server ? EngineState::Abnormal : EngineState::Connected);
        engine_->reconnect_now(c.resumed);
        if (c.logs_in_anew) {
            EXPECT_TRUE(wait_until([&] { return connected_anew(first); }));
            EXPECT_THAT(status().logs, Contains(HasSubstr(c.line)));
        } else {
            EXPECT_EQ(status().pid, first);
            EXPECT_EQ(status().status, EngineState::Connected);
        }
        engine_->stop();
    }
}

TEST_F(Reconnect, NetworkChangeStartsAWaitingRestartNow) {
    answers_ = true;  // never seen down: only the event can bring the restart forward
    script(/*exits=*/true);
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return testing::retry_planned(status()); }));
    engine_->reconnect_now(/*resumed=*/false);
    ASSERT_TRUE(wait_until([&] { return status().status == EngineState::Connected; },
                           std::chrono::milliseconds(1500)));
    EXPECT_THAT(status().logs, Contains(HasSubstr("网络有变化")));
}

}  // namespace
}  // namespace tovra
