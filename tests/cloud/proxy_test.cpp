// Both proxy rules against a real HTTP proxy (tinyproxy) on loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/leases.hpp"
#include "support/stub_server.hpp"

// Tests when platform requests use an HTTP proxy, with a real tinyproxy process between the client
// and a stub platform. The proxy writes a log in a temporary folder, and the tests count matching
// lines in it before and after a call. The stub confirms the route from the other end through the
// Via header. Proxy variables are set for one case at a time, while the proxy process serves the
// whole table.
extern char** environ;

namespace tovra {
namespace {

using testing::IsolatedEnv;
using testing::ScopedEnv;
using testing::StubServer;
using testing::test_config;

// Owns the child process and the folder with its config and log. Copying is disabled because two
// owners would signal and reap the same process id.
class Tinyproxy {
  public:
    // The -d option keeps tinyproxy in the foreground, so pid_ is the server itself and not a
    // parent that has already exited. The constructor then polls up to 200 times, 25 ms apart, and
    // does not throw on failure; callers must check running().
    Tinyproxy() : port_(testing::closed_port()) {
        const auto conf = dir_.path() / "tinyproxy.conf";
        std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                            << "Timeout 30\nMaxClients 8\nLogLevel Info\nLogFile \""
                            << log_path().string() << "\"\n";
        // The argument array only points into this string, so it must live until the spawn call is
        // done.
        const std::string conf_s = conf.string();
        const char* argv[] = {"tinyproxy", "-d", "-c", conf_s.c_str(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int rc =
            posix_spawnp(&pid_, "tinyproxy", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The child id is not specified after a failed spawn, so it is reset to keep the
        // destructor from signalling an unrelated process.
        if (rc != 0) pid_ = -1;
        // Ready once it accepts connections.
        for (int i = 0; i < 200 && pid_ > 0 && !accepting(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Waiting after the signal reaps the child before dir_ is destroyed, so the proxy is gone when
    // its log folder goes.
    ~Tinyproxy() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    bool running() const { return pid_ > 0 && accepting(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Request lines the proxy forwarded.
    int forwarded(const std::string& target) const {
        // The log is read from the top each time, so the count is a running total and callers must
        // compare two readings. A log that cannot be opened counts as 0.
        std::ifstream in(log_path());
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.find("Request (") != std::string::npos &&
                line.find(target) != std::string::npos)
                ++n;
        return n;
    }

  private:
    std::filesystem::path log_path() const { return dir_.path() / "tinyproxy.log"; }
    // Any HTTP answer will do, even an error page, since the result is null only when no response
    // came. The probe asks for "/", which does not match the platform URLs being counted.
    bool accepting() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(0, 100000);
        return c.Get("/") != nullptr;
    }

    testing::TempDir dir_;
    int port_;
    pid_t pid_ = -1;
};

constexpr const char* kAllocateReply =
    R"({"lease_id":"L1","port":31000,"protocol":"tcp","server_addr":"","server_port":0,"proxy_name":"","status":"active"})";

struct ProxyCase {
    const char* label;
    bool bypass_proxy;
    std::vector<const char*> proxy_vars;  // each set to the proxy's URL
    const char* no_proxy;
    bool through_proxy;
};

TEST(ProxyRule, RequestsGoThroughTheProxyOnlyWhenAllowed) {
    const ProxyCase cases[] = {
        // Upper case on its own: the variable libcurl would not read by itself.
        {"bypass off, HTTP_PROXY", false, {"HTTP_PROXY"}, nullptr, true},
        {"bypass off, all_proxy", false, {"all_proxy"}, nullptr, true},
        {"bypass on ignores every variable",
         true,
         {"HTTP_PROXY", "http_proxy", "ALL_PROXY"},
         nullptr,
         false},
        {"bypass off, NO_PROXY names the host", false, {"HTTP_PROXY"}, "127.0.0.1", false},
        {"bypass off, no variables", false, {}, nullptr, false},
    };
    Tinyproxy proxy;
    ASSERT_TRUE(proxy.running()) << "tinyproxy did not start";
    for (const auto& tc : cases) {
        IsolatedEnv env;
        StubServer platform(StubServer::reply(200, kAllocateReply));
        // Holds the overrides until the end of the iteration, beyond the call that reads them.
        std::vector<std::unique_ptr<ScopedEnv>> vars;
        for (const char* name : tc.proxy_vars)
            vars.push_back(std::make_unique<ScopedEnv>(name, proxy.url()));
        if (tc.no_proxy) vars.push_back(std::make_unique<ScopedEnv>("NO_PROXY", tc.no_proxy));

        ClientConfig config = test_config(platform.base());
        config.bypass_proxy = tc.bypass_proxy;
        const int before = proxy.forwarded(platform.base() + "/api/v1/ports/allocate");
        auto r = allocate_remote_port(ConfigStore{}, config, 0);
        ASSERT_TRUE(r) << tc.label << ": " << r.error();
        const int after = proxy.forwarded(platform.base() + "/api/v1/ports/allocate");
        EXPECT_EQ(after - before, tc.through_proxy ? 1 : 0) << tc.label;
        // The platform must be reached once on either route, so a case with no proxy line in the
        // log cannot pass just because nothing was sent.
        ASSERT_EQ(platform.seen().size(), 1u) << tc.label;
        // A forwarding proxy adds Via, which gives a second sign of the route, independent of the
        // log.
        EXPECT_EQ(platform.seen()[0].headers.count("Via"), tc.through_proxy ? 1u : 0u) << tc.label;
    }
}

// The platform is up and could be reached directly, so its empty request list proves that the
// client did not go round the dead proxy. The error names the platform's URL, not the proxy's.
TEST(ProxyRule, AnUnreachableProxyIsAFailureNotADetour) {
    IsolatedEnv env;
    StubServer platform(StubServer::reply(200, kAllocateReply));
    ScopedEnv dead("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(testing::closed_port()));
    ClientConfig config = test_config(platform.base());
    config.bypass_proxy = false;
    auto r = allocate_remote_port(ConfigStore{}, config, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().rfind("请求端口分配失败 (" + platform.base() + "/api/v1/ports/allocate): ", 0),
        0u)
        << r.error();
    EXPECT_TRUE(platform.seen().empty());
}

}  // namespace
}  // namespace tovra
