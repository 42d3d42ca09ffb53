// The engine with the real frpc and frps carrying many tunnels at once: one switched off and on
// again quickly comes back, and frpc's own lines set each tunnel's state before any poll.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "frpc/engine.hpp"
#include "frpc/helpers.hpp"
#include "frpc/real_frp.hpp"

namespace tovra {
namespace {

using testing::wait_until;

// Fills the base fixture's configuration with many enabled tunnels that share one echo service,
// and reads their states back from the engine by name. The test switches one of them through two
// configurations and then sends traffic through it.
class ManyTunnels : public testing::RealFrpEngineTest<> {
  protected:
    static constexpr std::size_t kTunnels = 1000;

    void SetUp() override {
        RealFrpEngineTest::SetUp();
        // A skip or failed assertion in the base SetUp returns only from that function, so this
        // one must stop by itself.
        if (!engine_) return;
        for (std::size_t i = 0; i < kTunnels; ++i)
            config_.proxies.push_back(tunnel("t" + std::to_string(i), testing::closed_port()));
    }

    std::map<std::string, TunnelState> states() const {
        std::map<std::string, TunnelState> out;
        for (const auto& t : engine_->tunnels()) out[t.name] = t.state;
        return out;
    }
    // Disabled rules are passed over, while an enabled one the engine does not list counts as not
    // running.
    bool all_running(const ClientConfig& config) const {
        const auto now = states();
        for (const auto& p : config.proxies) {
            if (!p.enabled) continue;
            auto it = now.find(p.name);
            if (it == now.end() || it->second != TunnelState::Running) return false;
        }
        return true;
    }
    std::string shown(const std::string& name) const {
        for (const auto& t : engine_->tunnels())
            if (t.name == name) return std::string(to_string(t.state)) + " " + t.error;
        return "absent";
    }
};

TEST_F(ManyTunnels, TunnelSwitchedOffAndOnQuicklyComesBack) {
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return all_running(config_); }, std::chrono::seconds(60)));
    const auto pid = engine_->snapshot().pid;

    const std::string name = config_.proxies[kTunnels / 2].name;
    // Changing a copy keeps config_ fully enabled, so applying config_ again is what switches t500
    // back on.
    ClientConfig off = config_;
    off.proxies[kTunnels / 2].enabled = false;
    ASSERT_TRUE(engine_->apply(off).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(engine_->apply(config_).ok());

    EXPECT_TRUE(wait_until([&] { return all_running(config_); }, std::chrono::seconds(15)))
        << name << ": " << shown(name);
    EXPECT_EQ(engine_->snapshot().pid, pid) << "the switches were reloads, not restarts";
    // A Running state is only the engine's view; the echoed bytes show that the tunnel really
    // carries data.
    int fd = testing::connect_loopback(config_.proxies[kTunnels / 2].remote_port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testing::echo_through(fd, "back"), "back");
    ::close(fd);
}

}  // namespace
}  // namespace tovra
