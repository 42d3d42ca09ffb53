// Switching tunnels through the core against the real frpc and frps: what is saved, what frpc
// carries and which public ports answer, whatever state frpc was in.
#include "app/tunnel_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "frpc/engine.hpp"
#include "frpc/helpers.hpp"
#include "frpc/real_frp.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::port_accepts;
using testing::wait_until;

class TunnelSwitch : public testing::RealFrpEngineTest<> {
  protected:
    void SetUp() override {
        RealFrpEngineTest::SetUp();
        if (!engine_) return;
        config_.proxies = {tunnel("web", testing::closed_port(), false), tunnel("ssh", 0, false)};
        ASSERT_TRUE(store_.save(config_));
    }
    Result<fs::path> find_frpc() override {
        if (!frpc_found_) return fail("找不到 frpc 可执行文件。已尝试:\n(test)");
        return RealFrpEngineTest::find_frpc();
    }
    TunnelControl control() {
        return {store_, *engine_,
                [this](ClientConfig& c, std::size_t i) -> Result<AllocateWire> {
                    ++leases_;
                    if (!lease_error_.empty()) return fail(lease_cause_, lease_error_);
                    c.proxies[i].remote_port = testing::closed_port();
                    c.proxies[i].lease_id = "L" + std::to_string(leases_);
                    return AllocateWire{};
                },
                [this](const ClientConfig&, const ProxyRule& p) {
                    // A changed port's old lease is given back only once the new one is saved.
                    const auto now = store_.load();
                    const bool still_saved =
                        now && std::any_of(now->proxies.begin(), now->proxies.end(),
                                           [&](const ProxyRule& q) {
                                               return q.remote_port == p.remote_port;
                                           });
                    given_back_.push_back(p.lease_id + (still_saved ? " (still saved)" : ""));
                }};
    }
    ClientConfig saved() const { return *store_.load(); }
    std::uint16_t port_of(std::size_t i) const { return saved().proxies[i].remote_port; }

    ConfigStore store_;
    bool frpc_found_ = true;
    int leases_ = 0;
    std::string lease_error_;
    Cause lease_cause_ = Cause::None;
    std::vector<std::string> given_back_;
};

TEST_F(TunnelSwitch, OffIsHonouredInEveryEngineStateAndTheLastOneStopsFrpc) {
    auto on = set_tunnel_enabled(control(), 0, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(on->proxies[0].enabled);
    EXPECT_EQ(leases_, 0) << "a tunnel with a port is not leased again";
    // The public port answers only after frpc has logged in and frps has opened it, so this is
    // polled.
    ASSERT_TRUE(wait_until([&] { return port_accepts(port_of(0)); }));

    on = set_tunnel_enabled(control(), 1, true);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(leases_, 1);
    EXPECT_NE(on->proxies[1].remote_port, 0);
    EXPECT_EQ(*on, saved()) << "the answer is what was saved";
    ASSERT_TRUE(wait_until([&] { return port_accepts(port_of(1)); }));

    // Whatever frpc said last, a switch-off takes the tunnel out of it.
    // frpc may still be logging the second tunnel's start, which would mark it connected again.
    ASSERT_TRUE(wait_until([&] {
        // The engine takes its status from the text of log lines, so this one makes it Abnormal
        // while the real frpc goes on carrying both tunnels.
        engine_->push_log(
            "login to server failed: dial tcp 127.0.0.1:1: connect: connection refused");
        return engine_->snapshot().status == EngineState::Abnormal;
    }));
    // Read before the switch, so the check below watches the port that was open, whatever the
    // switch saves.
    const std::uint16_t web = port_of(0);
    auto off = set_tunnel_enabled(control(), 0, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_FALSE(saved().proxies[0].enabled);
    EXPECT_TRUE(wait_until([&] { return !port_accepts(web); }, std::chrono::seconds(2)));
    EXPECT_TRUE(wait_until([&] { return port_accepts(port_of(1)); }));

    // With web already off, this is the last tunnel that is on, so the engine must stop instead of
    // running with nothing to carry.
    off = set_tunnel_enabled(control(), 1, false);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ(engine_->snapshot().status, EngineState::Stopped);
    EXPECT_FALSE(engine_->active());
    EXPECT_TRUE(testing::live_children().size() == 1) << "only frps is left";
    EXPECT_FALSE(port_accepts(port_of(1)));
    EXPECT_FALSE(saved().proxies[1].enabled);
}

TEST_F(TunnelSwitch, FailedSwitchOnIsSavedAsOffAndAnswersWhy) {
    // Each case fails at a different step. Index 1 has port 0 and fails while asking for a lease;
    // index 0 has its port, skips the lease and fails when frpc is looked up.
    struct Case {
        const char* label;
        std::size_t index;
        std::string lease_error;
        bool frpc_found;
        const char* error;
    } cases[] = {
        {"no port from the platform", 1, "分配端口失败 HTTP 503", true, "分配端口失败 HTTP 503"},
        {"frpc missing", 0, "", false, "找不到 frpc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Saved as on by an earlier run, so the file must be turned off, not merely left.
        ClientConfig before = saved();
        before.proxies[c.index].enabled = true;
        ASSERT_TRUE(store_.save(before));
        lease_error_ = c.lease_error;
        frpc_found_ = c.frpc_found;
        auto on = set_tunnel_enabled(control(), c.index, true);
        ASSERT_FALSE(on);
        EXPECT_THAT(on.error(), HasSubstr(c.error));
        EXPECT_FALSE(saved().proxies[c.index].enabled);
        EXPECT_FALSE(engine_->active());
    }

    // An incomplete tunnel is refused before anything is asked of the platform.
    ClientConfig half = saved();
    half.proxies[1].local_port = 0;
    ASSERT_TRUE(store_.save(half));
    // The first case above already counted one attempt, so the count is cleared to show that this
    // refusal makes none.
    leases_ = 0;
    auto on = set_tunnel_enabled(control(), 1, true);
    ASSERT_FALSE(on);
    EXPECT_THAT(on.error(), HasSubstr("请先完善隧道信息"));
    EXPECT_EQ(leases_, 0);
    // Only indexes 0 and 1 exist, so 7 has to come back as an error.
    EXPECT_FALSE(set_tunnel_enabled(control(), 7, true));
}

TEST_F(TunnelSwitch, ANewPortIsLeasedBeforeTheOldIsGivenBackAndTheTunnelRunsOnIt) {
    ClientConfig held = saved();
    held.proxies[0].lease_id = "L-old";
    ASSERT_TRUE(store_.save(held));
    const std::uint16_t old_port = port_of(0);

    lease_error_ = "分配端口失败 HTTP 409: no free port";
    auto refused = change_tunnel_port(control(), 0);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("no free port"));
    EXPECT_EQ(saved(), held) << "a failed lease changes nothing";
    EXPECT_TRUE(given_back_.empty());

    lease_error_.clear();
    auto changed = change_tunnel_port(control(), 0);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, saved());
    EXPECT_TRUE(changed->proxies[0].enabled);
    EXPECT_EQ(changed->proxies[0].lease_id, "L" + std::to_string(leases_));
    EXPECT_NE(port_of(0), old_port);
    EXPECT_EQ(given_back_, std::vector<std::string>{"L-old"});
    EXPECT_TRUE(wait_until([&] { return port_accepts(port_of(0)); }));
}

TEST_F(TunnelSwitch, APlatformThatDoesNotAnswerALeaseTurnsTheSwitchBackWithItsCause) {
    // A tunnel that needs a port waits on the platform: its silence, or the user's 取消, turns
    // the switch back with the lease's cause. A tunnel that has its port never waits on it.
    lease_error_ = "管理平台没有响应";
    lease_cause_ = Cause::Timeout;
    auto on = set_tunnel_enabled(control(), 1, true);
    ASSERT_FALSE(on);
    EXPECT_EQ(on.cause(), Cause::Timeout);
    EXPECT_THAT(on.error(), HasSubstr("管理平台没有响应"));
    EXPECT_FALSE(saved().proxies[1].enabled);
    EXPECT_FALSE(engine_->active());
    lease_error_.clear();
    lease_cause_ = Cause::None;
}

TEST_F(TunnelSwitch, FailedSwitchOnKeepsTheRunningTunnels) {
    ASSERT_TRUE(set_tunnel_enabled(control(), 0, true));
    ASSERT_TRUE(wait_until([&] { return port_accepts(port_of(0)); }));
    // The failure comes at the lease for ssh, and web must still be carried afterwards, so its
    // port is tested below at once, without polling.
    lease_error_ = "请求端口分配失败 (http://127.0.0.1:1/api/v1/ports/allocate): refused";
    ASSERT_FALSE(set_tunnel_enabled(control(), 1, true));
    EXPECT_TRUE(saved().proxies[0].enabled);
    EXPECT_FALSE(saved().proxies[1].enabled);
    EXPECT_TRUE(port_accepts(port_of(0)));
}

TEST_F(TunnelSwitch, SavedTunnelsAreBroughtUpAndRestartedOnRequest) {
    ClientConfig both = saved();
    for (auto& p : both.proxies) p.enabled = true;
    ASSERT_TRUE(store_.save(both));
    auto up = run_saved_tunnels(control(), false);
    ASSERT_TRUE(up) << up.error();
    // Two tunnels come up with one lease, because web already had its port.
    EXPECT_EQ(leases_, 1);
    ASSERT_TRUE(wait_until([&] { return port_accepts(port_of(0)) && port_accepts(port_of(1)); }));
    const auto pid = engine_->snapshot().pid;

    // Passing true replaces a running frpc, which shows as a new pid. The lease count stays at 1
    // because the port given to ssh was saved the first time.
    ASSERT_TRUE(run_saved_tunnels(control(), true));
    EXPECT_NE(engine_->snapshot().pid, pid);
    EXPECT_EQ(leases_, 1);
}

// The page's intents: the core validates, saves once and keeps what is its own (the port, the
// lease, the switch), and frpc follows the saved tunnels.
TEST_F(TunnelSwitch, CreateUpdateAndDeleteKeepTheCoresFieldsAndFrpcInStep) {
    const std::size_t before = saved().proxies.size();
    TunnelFields cam{" cam ", "tcp", "127.0.0.1", testing::closed_port(), " door "};
    auto made = create_tunnel(control(), cam);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(saved().proxies.size(), before + 1);
    const ProxyRule born = saved().proxies.back();
    EXPECT_EQ(born.name, "cam");
    EXPECT_EQ(born.remark, "door");
    EXPECT_FALSE(born.enabled) << "a new tunnel is born off";
    EXPECT_NE(born.remote_port, 0);
    EXPECT_EQ(*made, saved());

    struct Refused {
        TunnelFields fields;
        std::string lease_error;
        const char* says;
    };
    for (const Refused& r :
         {Refused{{"web", "tcp", "127.0.0.1", 80, ""}, "", "已有名为「web」的隧道"},
          Refused{{"x", "ftp", "127.0.0.1", 80, ""}, "", "隧道类型"},
          Refused{{"a\nb", "tcp", "127.0.0.1", 80, ""}, "", "换行或控制字符"},
          Refused{{"a\x1b[31m", "tcp", "127.0.0.1", 80, ""}, "", "换行或控制字符"},
          Refused{{"x", "tcp", " ", 80, ""}, "", "本地 IP"},
          Refused{{"x", "tcp", "127.0.0.1", 0, ""}, "", "本地端口"},
          Refused{{"x", "tcp", "127.0.0.1", 80, ""}, "平台拒绝", "平台拒绝"}}) {
        lease_error_ = r.lease_error;
        const int leases = leases_;
        auto no = create_tunnel(control(), r.fields);
        ASSERT_FALSE(no) << r.says;
        EXPECT_THAT(no.error(), HasSubstr(r.says));
        EXPECT_EQ(saved().proxies.size(), before + 1) << "nothing half-made is saved";
        if (r.lease_error.empty()) {
            EXPECT_EQ(leases_, leases) << "refused before any lease";
        }
    }
    lease_error_.clear();

    ASSERT_TRUE(set_tunnel_enabled(control(), 0, true));
    ASSERT_TRUE(wait_until([&] { return port_accepts(port_of(0)); }));
    const ProxyRule web = saved().proxies[0];
    auto edited =
        update_tunnel(control(), 0, {"web", "tcp", "127.0.0.1", testing::closed_port(), "moved"});
    ASSERT_TRUE(edited) << edited.error();
    EXPECT_EQ(saved().proxies[0].remark, "moved");
    EXPECT_EQ(saved().proxies[0].remote_port, web.remote_port);
    EXPECT_EQ(saved().proxies[0].lease_id, web.lease_id);
    EXPECT_TRUE(saved().proxies[0].enabled);
    EXPECT_FALSE(update_tunnel(control(), 0, {"cam", "tcp", "127.0.0.1", 80, ""}))
        << "a rename onto another tunnel's name";
    EXPECT_FALSE(update_tunnel(control(), 9, cam));
    ASSERT_TRUE(port_accepts(port_of(0))) << "the edited tunnel still runs";

    const std::uint16_t public_port = port_of(0);
    auto gone = delete_tunnel(control(), 0);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(saved().proxies.size(), before);
    EXPECT_EQ(given_back_, std::vector<std::string>{web.lease_id});
    EXPECT_TRUE(wait_until([&] { return !port_accepts(public_port); }));
    EXPECT_FALSE(engine_->active()) << "it was the last tunnel on";
}

}  // namespace
}  // namespace tovra
