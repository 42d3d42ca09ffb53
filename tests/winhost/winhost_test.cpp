#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app_window.hpp"
#include "tray_summary.hpp"

namespace tovra::winhost {
namespace {

// The window's address must reach the browser as one argument, whatever it holds: Windows splits
// a command line by CommandLineToArgvW's rules, where backslashes before a quote are special.
TEST(BrowserCommandLine, QuotesEachArgumentSoItReadsBackUnchanged) {
    const std::vector<std::pair<std::vector<std::wstring>, std::wstring>> cases = {
        {{L"C:\\Program Files\\Edge\\msedge.exe", L"--app=http://127.0.0.1:1/#ticket=ab"},
         L"\"C:\\Program Files\\Edge\\msedge.exe\" \"--app=http://127.0.0.1:1/#ticket=ab\""},
        {{L"a\"b"}, L"\"a\\\"b\""},
        {{L"dir\\"}, L"\"dir\\\\\""},
        {{L"x\\\\\"y"}, L"\"x\\\\\\\\\\\"y\""},
        {{L"a\\b c"}, L"\"a\\b c\""},
        {{L""}, L"\"\""},
    };
    for (const auto& [argv, line] : cases) EXPECT_EQ(command_line(argv), line);
}

TEST(BrowserCommandLine, AppModeOpensOnlyThePageInItsOwnProfile) {
    const auto args =
        app_mode_arguments(L"http://127.0.0.1:5/#ticket=s", "/data/browser", 150, 30, 980, 740);
    const auto has = [&](const std::wstring& a) {
        return std::find(args.begin(), args.end(), a) != args.end();
    };
    EXPECT_EQ(args.front(), L"--app=http://127.0.0.1:5/#ticket=s");
    EXPECT_TRUE(has(L"--user-data-dir=/data/browser"));
    EXPECT_TRUE(has(L"--no-first-run"));
    EXPECT_TRUE(has(L"--no-default-browser-check"));
    EXPECT_TRUE(has(L"--window-size=980,740"));
    EXPECT_TRUE(has(L"--window-position=150,30"));
}

// The tray draws the core's summary as it is: the same text the page's header shows, and an icon
// for its state; events without a summary leave it as it was.
TEST(TraySummaryTest, DrawsTheCoresSummary) {
    struct Step {
        const char* event;
        const char* payload;
        TrayState state;
        const char* text;
    };
    const std::vector<Step> steps = {
        {"frpc://log", "\"line\"", TrayState::Stopped, "没有开启的隧道"},
        {"frpc://status",
         R"({"status":"starting","summary":{"state":"connecting","running":0,"wanted":2,)"
         R"("text":"0 / 2 条隧道运行中","detail":"正在连接"}})",
         TrayState::Connecting, "0 / 2 条隧道运行中，正在连接"},
        {"frpc://status",
         R"({"status":"connected","summary":{"state":"running","running":2,"wanted":2,)"
         R"("text":"2 / 2 条隧道运行中","detail":""}})",
         TrayState::Running, "2 / 2 条隧道运行中"},
        {"frpc://tunnels", R"([{"state":"startError"}])", TrayState::Running, "2 / 2 条隧道运行中"},
        {"frpc://status",
         R"({"status":"connected","summary":{"state":"partial","running":1,"wanted":2,)"
         R"("text":"1 / 2 条隧道运行中","detail":"有隧道失败"}})",
         TrayState::Failing, "1 / 2 条隧道运行中，有隧道失败"},
        {"frpc://status", R"({"status":"abnormal"})", TrayState::Failing,
         "1 / 2 条隧道运行中，有隧道失败"},
        {"frpc://status", "not json", TrayState::Failing, "1 / 2 条隧道运行中，有隧道失败"},
        {"frpc://status",
         R"({"status":"stopped","summary":{"state":"idle","running":0,"wanted":0,)"
         R"("text":"没有开启的隧道","detail":""}})",
         TrayState::Stopped, "没有开启的隧道"},
    };
    TraySummary summary;
    for (const auto& s : steps) {
        summary.on_event(s.event, s.payload);
        EXPECT_EQ(summary.state(), s.state) << s.event << " " << s.payload;
        EXPECT_EQ(summary.text(), s.text) << s.event << " " << s.payload;
    }
    // The language is the host's: the same summary reads in English once it is chosen.
    summary.on_event("frpc://status",
                     R"({"status":"abnormal","summary":{"state":"failing","running":0,)"
                     R"("wanted":1,"text":"0 / 1 条隧道运行中","detail":"与服务器的连接中断"}})");
    summary.set_language(Language::English);
    EXPECT_EQ(summary.text(), "0 / 1 tunnels running, connection to the server lost");
}

}  // namespace
}  // namespace tovra::winhost
