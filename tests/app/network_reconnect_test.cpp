// The application's side of the network watch: the events a (fake) system watch reports reach
// the engine, with the real frpc and frps, and a burst of them is one try, not one per event.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/application.hpp"
#include "base/contract.hpp"
#include "config/store.hpp"
#include "frpc/engine.hpp"
#include "frpc/real_frp.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

using testing::wait_until;

class NoHost final : public HostServices {
  public:
    Status open_path(const std::string&) override { return {}; }
    void request_exit(int) override {}
};

// Counts the runs of frpc (each start says so once) and notes a log line that names a network
// change as the reason.
class RunCounter final : public EventSink {
  public:
    void emit(std::string_view name, std::string payload) noexcept override {
        if (name == contract::kEventRun) ++runs;
        if (name == contract::kEventLog && payload.find("网络有变化") != std::string::npos)
            network_line = true;
    }
    std::atomic<int> runs{0};
    std::atomic<bool> network_line{false};
};

class FakeWatch final : public platform::NetworkWatch {
  public:
    std::vector<std::string> gaps() const override { return {}; }
};

TEST(NetworkReconnect, FakeWakeAndNetworkChangeReachTheEngineAndABurstIsOneTry) {
    TOVRA_REQUIRE_REAL_FRP();
    testing::TempDir data;
    testing::TempDir work;
    testing::ScopedEnv home("TOVRA_DATA_HOME", data.path().string());
    testing::RealFrps frps(work.path(), "s3cret");
    ASSERT_TRUE(frps.start());

    RunCounter events;
    NoHost host;
    Application app(events, host);
    platform::NetworkListener tell;
    app.watch_network([&](platform::NetworkListener listener) {
        tell = std::move(listener);
        return std::make_unique<FakeWatch>();
    });
    ASSERT_TRUE(tell);

    ClientConfig config = default_config();
    // No platform to bind leases with: a closed port answers at once.
    config.api_base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    config.server_addr = "127.0.0.1";
    config.server_port = frps.port();
    config.token = frps.token();
    config.web_port = testing::closed_port();
    config.proxies = {testing::tcp_tunnel("web", 9, testing::closed_port())};
    FrpcEngine& engine = *app.context().engine;
    ASSERT_TRUE(engine.start(config).ok());
    auto connected = [&] { return engine.snapshot().status == EngineState::Connected; };
    ASSERT_TRUE(wait_until(connected));
    const auto first = engine.snapshot().pid;

    // A network that appears beside a working connection leaves it be.
    tell(platform::NetworkEvent::Changed);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(engine.snapshot().pid, first);
    EXPECT_EQ(events.runs, 1);

    // After a wake the connection is suspect: frpc logs in anew, once for the burst (the first
    // event starts a try, the rest fold into at most one more).
    for (int i = 0; i < 5; ++i) tell(platform::NetworkEvent::Resumed);
    ASSERT_TRUE(wait_until([&] { return connected() && engine.snapshot().pid != first; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GE(events.runs, 2);
    EXPECT_LE(events.runs, 3);
    EXPECT_TRUE(wait_until(connected));

    // With the connection lost, a network that appears is worth a login at once.
    frps.stop();
    ASSERT_TRUE(wait_until([&] { return engine.snapshot().status == EngineState::Abnormal; }));
    const int runs = events.runs;
    tell(platform::NetworkEvent::Changed);
    EXPECT_TRUE(wait_until([&] { return events.runs > runs && events.network_line; }));
    app.shutdown();
}

}  // namespace
}  // namespace tovra
