#include "app/alerts.hpp"

#include <gtest/gtest.h>

namespace tovra {
namespace {

using namespace std::chrono_literals;
using H = TunnelHealth;

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    AlertPolicy::Clock fn() {
        return [this] { return now; };
    }
};

std::vector<TunnelCondition> one(H health, std::string reason = "") {
    return {{"web", health, std::move(reason)}};
}

std::vector<std::string> titles(const std::vector<TunnelAlert>& alerts) {
    std::vector<std::string> out;
    for (const auto& a : alerts) out.push_back(a.title + " | " + a.body);
    return out;
}

TEST(AlertPolicy, SaysADropAndAReturnOnlyWhileTheWindowIsHidden) {
    FakeClock clock;
    AlertPolicy policy(clock.fn());
    // A start that goes as it should is not news, hidden or not.
    EXPECT_TRUE(policy.update(one(H::Pending), true).empty());
    EXPECT_TRUE(policy.update(one(H::Working), true).empty());
    EXPECT_EQ(titles(policy.update(one(H::Broken, "无法连接服务器"), true)),
              std::vector<std::string>{"「web」已停止工作 | 无法连接服务器"});
    // Still down: said once.
    clock.now += 5min;
    EXPECT_TRUE(policy.update(one(H::Broken, "无法连接服务器"), true).empty());
    auto back = policy.update(one(H::Working), true);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_TRUE(back[0].recovered);
    EXPECT_EQ(back[0].title, "「web」已恢复");
    // Shown in the window: the user sees it there.
    clock.now += 5min;
    EXPECT_TRUE(policy.update(one(H::Broken, "x"), false).empty());
    EXPECT_TRUE(policy.update(one(H::Broken, "x"), true).empty()) << "already seen in the window";
}

TEST(AlertPolicy, AReturnIsToldAtOnceAndOnlyAFlappingTunnelIsHeldToAMinute) {
    FakeClock clock;
    AlertPolicy policy(clock.fn());
    policy.update(one(H::Working), true);
    EXPECT_EQ(policy.update(one(H::Broken, "a"), true).size(), 1u);
    clock.now += 10s;
    // Back 10 s after the drop was told: said at once, not a minute later.
    EXPECT_EQ(titles(policy.update(one(H::Working), true)),
              std::vector<std::string>{"「web」已恢复 | 隧道重新开始工作，可以正常访问。"});
    EXPECT_FALSE(policy.due());
    // Down again within the minute of the first drop: it flaps, so this drop waits for that
    // minute to end; the return before then leaves nothing owed.
    clock.now += 5s;
    EXPECT_TRUE(policy.update(one(H::Broken, "a"), true).empty());
    ASSERT_TRUE(policy.due());
    EXPECT_EQ(*policy.due(), std::chrono::steady_clock::time_point{} + 60s);
    EXPECT_TRUE(policy.update(one(H::Working), true).empty());
    EXPECT_FALSE(policy.due());
    // Still down when the minute is over: the held drop is said then.
    EXPECT_TRUE(policy.update(one(H::Broken, "b"), true).empty());
    clock.now += 45s;
    EXPECT_EQ(titles(policy.update(one(H::Broken, "b"), true)),
              std::vector<std::string>{"「web」已停止工作 | b"});
    // It still flaps: its return waits for the minute since the last return told to be over.
    clock.now += 1s;
    EXPECT_TRUE(policy.update(one(H::Working), true).empty());
    EXPECT_EQ(*policy.due(), std::chrono::steady_clock::time_point{} + 70s);
    clock.now += 9s;
    EXPECT_EQ(policy.update(one(H::Working), true).size(), 1u);
}

TEST(AlertPolicy, ATunnelNoLongerWantedIsForgottenAndOthersCountApart) {
    FakeClock clock;
    AlertPolicy policy(clock.fn());
    std::vector<TunnelCondition> both = {{"web", H::Working, ""}, {"ssh", H::Working, ""}};
    policy.update(both, true);
    both[0] = {"web", H::Broken, "公网端口已被占用"};
    both[1] = {"ssh", H::Broken, "公网端口已被占用"};
    EXPECT_EQ(policy.update(both, true).size(), 2u) << "each tunnel has its own minute";
    // Switched off: no word about it, and a later start is a fresh one.
    EXPECT_TRUE(policy.update({}, true).empty());
    EXPECT_FALSE(policy.due());
    EXPECT_TRUE(policy.update(one(H::Working), true).empty());
    // Never worked since it was switched on while hidden (a launch to the tray, say).
    AlertPolicy fresh(clock.fn());
    EXPECT_EQ(titles(fresh.update(one(H::Broken, "找不到 frpc"), true)),
              std::vector<std::string>{"「web」未能开启 | 找不到 frpc"});
}

// The events as the engine sends them, through to what the host shows.
TEST(TunnelAlerts, ReadsTheEngineEventsAndHonoursTheSetting) {
    TunnelAlerts alerts;
    std::vector<TunnelAlert> shown;
    bool enabled = true;
    alerts.set_display([&](const TunnelAlert& a) { shown.push_back(a); });
    alerts.set_enabled([&] { return enabled; });
    alerts.set_window_hidden(true);
    const char* running =
        R"([{"name":"web","type":"tcp","state":"running","error":"","remoteAddr":":30001","cause":""}])";
    alerts.feed("frpc://status",
                R"({"status":"connected","pid":1,"lastError":null,"frpcPath":null})");
    alerts.feed("frpc://tunnels", running);
    EXPECT_TRUE(shown.empty());
    // frpc lost the server and is restarted: the tunnel list may come back empty meanwhile.
    alerts.feed(
        "frpc://status",
        R"({"status":"stopped","pid":null,"lastError":"login to server failed: connection refused","lastErrorCause":"server-unreachable","frpcPath":null,"retryInMs":2000,"attempts":1})");
    alerts.feed("frpc://tunnels", "[]");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "「web」已停止工作");
    EXPECT_EQ(shown[0].body, "无法连接服务器");
    // A visitor found no local service: the address says which.
    TunnelAlerts other;
    other.set_display([&](const TunnelAlert& a) { shown.push_back(a); });
    other.set_window_hidden(true);
    other.feed("frpc://status",
               R"({"status":"connected","pid":1,"lastError":null,"frpcPath":null})");
    other.feed("frpc://tunnels", running);
    other.feed(
        "frpc://tunnels",
        R"([{"name":"web","type":"tcp","state":"running","error":"本地服务无法连接: 127.0.0.1:8080","remoteAddr":":30001","cause":"local-service-down"}])");
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].body, "本地服务无法连接: 127.0.0.1:8080");
    // Turned off in the settings: nothing shown; stopped on purpose: nothing to say.
    enabled = false;
    alerts.feed("frpc://status",
                R"({"status":"connected","pid":2,"lastError":null,"frpcPath":null})");
    alerts.feed("frpc://tunnels", running);
    EXPECT_EQ(shown.size(), 2u);
    enabled = true;
    alerts.feed("frpc://status",
                R"({"status":"stopped","pid":null,"lastError":null,"frpcPath":null})");
    alerts.feed("frpc://tunnels", "[]");
    EXPECT_EQ(shown.size(), 2u);
}

// In English the whole alert is English, the cause's short title included; the language is
// asked only when there is something to say.
TEST(TunnelAlerts, SpeakTheChosenLanguage) {
    TunnelAlerts alerts;
    std::vector<TunnelAlert> shown;
    int asked = 0;
    alerts.set_display([&](const TunnelAlert& a) { shown.push_back(a); });
    alerts.set_language([&] {
        ++asked;
        return Language::English;
    });
    alerts.set_window_hidden(true);
    alerts.feed("frpc://status",
                R"({"status":"connected","pid":1,"lastError":null,"frpcPath":null})");
    alerts.feed("frpc://tunnels", R"([{"name":"web","state":"running","cause":""}])");
    EXPECT_EQ(asked, 0);
    alerts.feed(
        "frpc://tunnels",
        R"([{"name":"web","state":"startError","error":"port already used","cause":"port-taken"}])");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "“web” stopped working");
    EXPECT_EQ(shown[0].body, "Public port already in use");
    EXPECT_EQ(asked, 1);
    alerts.feed("frpc://tunnels", R"([{"name":"web","state":"closed","cause":""}])");
    EXPECT_EQ(shown.size(), 1u) << "within the quiet minute";
}

}  // namespace
}  // namespace tovra
