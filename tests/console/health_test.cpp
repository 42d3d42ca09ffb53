// GET /healthz on the console, with the real frpc against a real frps (so POSIX only, like the
// helpers it uses).
#include <gtest/gtest.h>

#include <fstream>

#include "app/application.hpp"
#include "app/console/console.hpp"
#include "frpc/engine.hpp"
#include "frpc/real_frp.hpp"
#include "httplib.h"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tovra {
namespace {

class NoHost final : public HostServices {
  public:
    Status open_path(const std::string&) override { return {}; }
    void request_exit(int) override {}
};

class HealthTest : public ::testing::Test {
  protected:
    HealthTest() {
        std::filesystem::create_directories(tmp_.path() / "page");
        std::ofstream(tmp_.path() / "page" / "index.html") << "<!doctype html><p>page</p>";
        ConsoleSettings settings;
        settings.page_dir = tmp_.path() / "page";
        settings.os_type = "linux";
        auto started = console_.start(app_, settings);
        EXPECT_TRUE(started) << started.error();
        own_host_ = "127.0.0.1:" + std::to_string(console_.port());
    }
    ~HealthTest() override {
        console_.stop();
        app_.shutdown();
    }
    httplib::Client client() {
        httplib::Client c("127.0.0.1", console_.port());
        c.set_read_timeout(10, 0);
        return c;
    }

    testing::TempDir tmp_;
    testing::ScopedEnv data_{"TOVRA_DATA_HOME", (tmp_.path() / "data").string()};
    Console console_;
    NoHost host_;
    Application app_{console_.events(), host_};
    std::string own_host_;
};

// A monitor needs no secret for the state and gets nothing else: 200 only while every tunnel
// that is on runs (the real frpc against a real frps here).
TEST_F(HealthTest, SaysOnlyTheStateAndIsOkOnlyWhileEveryTunnelRuns) {
    TOVRA_REQUIRE_REAL_FRP();
    auto health = [&] {
        auto res = client().Get("/healthz", {{"Host", own_host_}});
        EXPECT_TRUE(res);
        return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
    };
    EXPECT_EQ(health(), std::make_pair(503, std::string(R"({"state":"idle"})")));

    testing::RealFrps frps(tmp_.path() / "frps", "s3cret");
    ASSERT_TRUE(frps.start());
    ClientConfig config = default_config();
    config.api_base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    config.server_addr = "127.0.0.1";
    config.server_port = frps.port();
    config.token = frps.token();
    config.web_port = testing::closed_port();
    config.proxies = {testing::tcp_tunnel("web", 9, testing::closed_port())};
    FrpcEngine& engine = *app_.context().engine;
    ASSERT_TRUE(engine.start(config).ok());
    ASSERT_TRUE(testing::wait_until([&] { return health().first == 200; }));
    EXPECT_EQ(health().second, R"({"state":"running"})");
    const std::string secret = console_.secret();
    EXPECT_EQ(health().second.find(secret), std::string::npos);

    // A second tunnel whose public port frps cannot bind: one runs, one fails.
    testing::LoopbackListener squatter;
    config.proxies.push_back(testing::tcp_tunnel("taken", 9, squatter.port()));
    ASSERT_TRUE(engine.apply(config).ok());
    ASSERT_TRUE(testing::wait_until(
        [&] { return health() == std::make_pair(503, std::string(R"({"state":"partial"})")); }));
    engine.stop();
    EXPECT_EQ(health(), std::make_pair(503, std::string(R"({"state":"idle"})")));

    // Only a plain GET (or HEAD) of exactly that path tells the state without a session; near
    // misses are no page (the page's own files are public, the API is not).
    auto cl = client();
    EXPECT_EQ(cl.Head("/healthz", {{"Host", own_host_}})->status, 503);
    auto posted = cl.Post("/healthz", {{"Host", own_host_}}, "", "text/plain");
    EXPECT_NE(posted->status, 200);
    EXPECT_EQ(posted->body.find("state"), std::string::npos);
    for (const char* path : {"/healthz/", "/healthzx", "/healthz/../api/console"}) {
        auto got = cl.Get(path, {{"Host", own_host_}});
        EXPECT_EQ(got->status, 404) << path;
        EXPECT_EQ(got->body.find("state"), std::string::npos) << path;
    }
    EXPECT_EQ(cl.Get("/api/console", {{"Host", own_host_}})->status, 401);
    EXPECT_EQ(
        cl.Get("/healthz", {{"Host", "evil.example:" + std::to_string(console_.port())}})->status,
        403);
}

}  // namespace
}  // namespace tovra
