// Allocation, release and binding of remote ports: what is sent, what is applied and saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cloud/leases.hpp"
#include "config/store.hpp"
#include "support/stub_server.hpp"

namespace tovra {
namespace {

using testing::IsolatedEnv;
using testing::StubServer;
using testing::test_config;

// Runs the port allocation, release and binding calls against a local stub server and compares
// three things: the requests it received, the value returned and the config file on disk. A test
// sets up an isolated environment first, then a stub, then a config whose platform URL points at
// that stub. Expected configs are built by changing only the fields a call may touch, so a stray
// edit elsewhere fails the comparison. The later tests cover binding many tunnels at once, with
// limits on threads, sockets and total time.
ClientConfig saved(const IsolatedEnv& env) { return load_config(env.config_file()); }

// The fields after the reply are what the first tunnel and the server settings must hold once the
// call has saved.
struct ApplyCase {
    const char* label;
    std::string reply;
    std::string server_addr;
    std::uint16_t server_port;
    std::string name;
    std::uint16_t remote_port;
    std::string lease_id;
};

TEST(Allocate, AppliesTheReplySavesAndAnswersBoth) {
    const ApplyCase cases[] = {
        {"every value adopted",
         R"({"lease_id":"L7","port":31007,"protocol":"tcp","server_addr":"127.0.0.2","server_port":7001,"proxy_name":"web-7","status":"active"})",
         "127.0.0.2", 7001, "web-7", 31007, "L7"},
        {"empty values leave the config",
         R"({"lease_id":"","port":31008,"protocol":"udp","server_addr":"","server_port":0,"proxy_name":"","status":""})",
         "127.0.0.1", 7000, "web", 31008, ""},
    };
    for (const auto& tc : cases) {
        // A new environment for each case means the file read back can only have been written by
        // this case.
        IsolatedEnv env;
        StubServer stub(StubServer::reply(200, tc.reply));
        ClientConfig config = test_config(stub.base());
        config.proxies.push_back(config.proxies[0]);
        config.proxies[1].name = "other";
        config.proxies[1].remote_port = 30001;
        config.proxies[1].lease_id = "old";

        auto r = allocate_remote_port(ConfigStore{}, config, 0);
        ASSERT_TRUE(r) << tc.label << ": " << r.error();
        // Starting from the full config makes the comparison cover the fields that the reply must
        // not alter, the second tunnel included.
        ClientConfig expected = config;
        expected.server_addr = tc.server_addr;
        expected.server_port = tc.server_port;
        expected.proxies[0].name = tc.name;
        expected.proxies[0].remote_port = tc.remote_port;
        expected.proxies[0].lease_id = tc.lease_id;
        EXPECT_EQ(saved(env), expected) << tc.label;
        // The answer is an array of two: the whole updated config, then the lease record. The
        // lease record uses the key leaseId, where the platform's reply has lease_id.
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ(dump_compact((*r)[0]), dump_compact(to_json(expected))) << tc.label;
        EXPECT_EQ((*r)[1]["leaseId"], tc.lease_id);
        EXPECT_EQ((*r)[1]["port"], tc.remote_port);
    }
}

TEST(Allocate, SendsTheBodyWithKeysInAscendingOrder) {
    IsolatedEnv env;
    StubServer stub(StubServer::reply(
        200,
        R"({"lease_id":"L","port":1,"protocol":"tcp","server_addr":"","server_port":0,"proxy_name":"","status":""})"));
    ClientConfig config = test_config(stub.base());
    config.proxies[0].type = "udp";
    config.proxies[0].name = "名字";
    ASSERT_TRUE(allocate_remote_port(ConfigStore{}, config, 0));
    const auto seen = stub.seen();
    ASSERT_EQ(seen.size(), 1u);
    const auto& req = seen[0];
    EXPECT_EQ(req.method, "POST");
    // The body is compared as text, so key order and the lack of spaces count as well as the
    // values. The protocol comes from the tunnel's type, here "udp".
    EXPECT_EQ(
        req.body,
        R"({"client_id":"tovra-1700000000000","device_label":"TOVRA","protocol":"udp","proxy_name":"名字"})");
    EXPECT_EQ(req.header("X-API-Token"), "test-token");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
}

TEST(Allocate, SaveFailureIsReportedAfterThePlatformAnswered) {
    IsolatedEnv env;
    // The data directory would have to be created inside a regular file.
    const auto blocker = env.root() / "not-a-folder";
    // The temporary stream is closed at the end of this statement, so the file exists before the
    // call tries to use its path as a directory.
    std::ofstream(blocker) << "x";
    testing::ScopedEnv xdg("TOVRA_DATA_HOME", blocker.string());
    StubServer stub(StubServer::reply(
        200,
        R"({"lease_id":"L","port":1,"protocol":"tcp","server_addr":"","server_port":0,"proxy_name":"","status":""})"));
    auto r = allocate_remote_port(ConfigStore{}, test_config(stub.base()), 0);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
    // Allocation failures on the platform side carry this word in their text, so its absence shows
    // that the message comes from the saving step.
    EXPECT_EQ(r.error().find("分配"), std::string::npos) << "not a platform message: " << r.error();
    // One request means the platform had already answered when saving failed, and that the failure
    // did not cause a second allocation.
    EXPECT_EQ(stub.seen().size(), 1u);
}

// A reply that a man in the middle of a plain-HTTP platform could write: each value that would
// be stored is checked first, and a bad one changes and saves nothing.
TEST(Allocate, RefusesAReplyWhoseValuesAreNotWhatTheyClaim) {
    // The raw strings leave the backslashes to the JSON reader, so the first address really
    // contains a quote and a line feed after parsing, and the second case's name contains a line
    // feed. The third case has only a bad port: 0 is refused although its type and range fit the
    // field.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"lease_id":"L","port":31000,"protocol":"tcp","server_addr":"127.0.0.1\"\nlog.to = \"/home/u/.bashrc","server_port":7000,"proxy_name":"web","status":"active"})",
         "平台返回的服务器地址不是有效的主机名或 IP 地址"},
        {R"({"lease_id":"L","port":31000,"protocol":"tcp","server_addr":"127.0.0.1","server_port":7000,"proxy_name":"$(id>x)\n[[proxies]]","status":"active"})",
         "平台返回的隧道名称含有控制字符或换行"},
        {R"({"lease_id":"L","port":0,"protocol":"tcp","server_addr":"127.0.0.1","server_port":7000,"proxy_name":"web","status":"active"})",
         "平台返回的端口 0 无效"},
    };
    for (const auto& [reply, error] : cases) {
        IsolatedEnv env;
        StubServer stub(StubServer::reply(200, reply));
        auto r = allocate_remote_port(ConfigStore{}, test_config(stub.base()), 0);
        ASSERT_FALSE(r) << reply;
        // Refused values share this prefix with no HTTP status in it, because the reply itself was
        // a 200.
        EXPECT_EQ(r.error(), "分配端口失败: " + error);
        EXPECT_FALSE(std::filesystem::exists(env.config_file())) << "nothing saved";
    }
}

// The config has one tunnel, so index 1 is the first one past the end. Tunnel 0 gets a port so
// that a release falling back to it would have something to send and would show up in the stub.
TEST(LeaseCommands, MissingTunnelFailsBeforeAnyTraffic) {
    IsolatedEnv env;
    StubServer stub(StubServer::reply(500, ""));
    ClientConfig config = test_config(stub.base());
    config.proxies[0].remote_port = 30000;
    auto a = allocate_remote_port(ConfigStore{}, config, 1);
    auto r = release_remote_port(ConfigStore{}, config, 1);
    ASSERT_FALSE(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(a.error(), "隧道不存在");
    EXPECT_EQ(r.error(), "隧道不存在");
    EXPECT_TRUE(stub.seen().empty());
    EXPECT_FALSE(std::filesystem::exists(env.config_file()));
}

struct ReleaseCase {
    const char* label;
    std::uint16_t remote_port;
    std::string lease_id;
    int platform_status;        // 0: platform unreachable
    std::string expected_body;  // empty: nothing sent
};

// Local state is cleared in each case, whether the platform agrees, fails, cannot be reached or is
// not asked. The "no port" case still has lease "L9" to clear, although port 0 means there is
// nothing to give back.
TEST(Release, ClearsAndSavesWhateverThePlatformSays) {
    const ReleaseCase cases[] = {
        {"leased", 31000, "L1", 200,
         R"({"client_id":"tovra-1700000000000","lease_id":"L1","port":31000,"proxy_name":"web"})"},
        {"empty lease id sent as null", 31000, "", 200,
         R"({"client_id":"tovra-1700000000000","lease_id":null,"port":31000,"proxy_name":"web"})"},
        {"platform error ignored", 31000, "L1", 500,
         R"({"client_id":"tovra-1700000000000","lease_id":"L1","port":31000,"proxy_name":"web"})"},
        {"no port: nothing sent", 0, "L9", 200, ""},
        {"platform unreachable", 31000, "L1", 0, ""},
    };
    for (const auto& tc : cases) {
        IsolatedEnv env;
        // Status 0 is no valid HTTP status, so the stub gets 200 instead. In that case the config
        // points at a closed port and the stub stays idle.
        StubServer stub(StubServer::reply(tc.platform_status ? tc.platform_status : 200, "{}"));
        const std::string base = tc.platform_status
                                     ? stub.base()
                                     : "http://127.0.0.1:" + std::to_string(testing::closed_port());
        ClientConfig config = test_config(base);
        config.proxies[0].remote_port = tc.remote_port;
        config.proxies[0].lease_id = tc.lease_id;

        auto r = release_remote_port(ConfigStore{}, config, 0);
        ASSERT_TRUE(r) << tc.label << ": " << r.error();
        // Only the port and the lease id may differ from the input, and the returned config must
        // equal the saved one.
        ClientConfig expected = config;
        expected.proxies[0].remote_port = 0;
        expected.proxies[0].lease_id.clear();
        EXPECT_EQ(*r, expected) << tc.label;
        EXPECT_EQ(saved(env), expected) << tc.label;
        const auto seen = stub.seen();
        // An empty list has two causes here: port 0 sends no request, and the unreachable case
        // sends its request to another port.
        if (tc.expected_body.empty()) {
            EXPECT_TRUE(seen.empty()) << tc.label;
        } else {
            ASSERT_EQ(seen.size(), 1u) << tc.label;
            EXPECT_EQ(seen[0].target, "/api/v1/ports/release");
            EXPECT_EQ(seen[0].body, tc.expected_body) << tc.label;
        }
    }
}

// Three of the four tunnels are posted: "off" is skipped because it is disabled, while "d" goes
// out even with port 0. An empty lease id is sent as null. The 500 replies must not stop the
// remaining posts.
TEST(Bind, PostsEachEnabledTunnelWhateverTheOutcome) {
    IsolatedEnv env;
    StubServer stub(StubServer::reply(500, "down"));
    ClientConfig config = test_config(stub.base());
    const std::tuple<const char*, std::uint16_t, const char*, bool> tunnels[] = {
        {"a", 30001, "La", true},
        {"b", 30002, "", true},
        {"off", 30003, "Lc", false},
        {"d", 0, "", true}};
    config.proxies.clear();
    for (auto [name, port, lease, enabled] : tunnels) {
        ProxyRule p = default_proxy();
        p.name = name;
        p.remote_port = port;
        p.lease_id = lease;
        p.enabled = enabled;
        config.proxies.push_back(p);
    }
    bind_leases(config);
    // The requests are counted straight after the call, which holds only because bind_leases waits
    // for its posts before it returns.
    const auto seen = stub.seen();
    ASSERT_EQ(seen.size(), 3u);
    const char* prefix = R"({"client_id":"tovra-1700000000000","device_label":"TOVRA",)";
    // The posts go out side by side, so only their set is fixed.
    std::vector<std::string> bodies;
    for (const auto& r : seen) bodies.push_back(r.body);
    EXPECT_THAT(bodies,
                ::testing::UnorderedElementsAre(
                    std::string(prefix) + R"("lease_id":"La","port":30001,"proxy_name":"a"})",
                    std::string(prefix) + R"("lease_id":null,"port":30002,"proxy_name":"b"})",
                    std::string(prefix) + R"("lease_id":null,"port":0,"proxy_name":"d"})"));
    for (const auto& r : seen) EXPECT_EQ(r.target, "/api/v1/ports/bind");
    EXPECT_FALSE(std::filesystem::exists(env.config_file())) << "binding saves nothing";
}

// Only an answer about the lease itself means the port is gone; a refused token or a failing
// platform must not cost the user the port.
TEST(LeaseBinding, GoneOnlyWhenThePlatformSaysTheLeaseOrPortIsNotOurs) {
    const std::pair<int, LeaseBinding> cases[] = {{200, LeaseBinding::Bound},
                                                  {404, LeaseBinding::Gone},
                                                  {409, LeaseBinding::Gone},
                                                  {401, LeaseBinding::Unanswered},
                                                  {500, LeaseBinding::Unanswered}};
    // Each status gets its own stub, so the count of one below also shows that a failed bind is
    // not tried again.
    for (const auto& [status, expected] : cases) {
        IsolatedEnv env;
        StubServer stub(StubServer::reply(status, R"({"bound":true})"));
        ClientConfig config = test_config(stub.base());
        EXPECT_EQ(bind_lease(config, config.proxies[0]), expected) << status;
        ASSERT_EQ(stub.seen().size(), 1u);
        EXPECT_EQ(stub.seen()[0].target, "/api/v1/ports/bind");
    }
}

// Tunnel i is named "t" plus i and gets port 30000 + i, so names and ports are distinct. The cast
// keeps its value up to i = 35535, which gives 65535; a larger count would wrap the ports round.
ClientConfig many_tunnels(const std::string& base, int count) {
    ClientConfig config = test_config(base);
    config.proxies.clear();
    for (int i = 0; i < count; ++i) {
        ProxyRule p = default_proxy();
        p.name = "t" + std::to_string(i);
        p.remote_port = static_cast<std::uint16_t>(30000 + i);
        p.enabled = true;
        config.proxies.push_back(p);
    }
    return config;
}

TEST(Bind, ManyTunnelsAreAllPostedThroughTheSmallPool) {
    IsolatedEnv env;
    StubServer stub(StubServer::reply(200, "{}"));
    // The 20 seconds are a generous limit, so that the deadline does not cut the queue short on a
    // slow machine.
    bind_leases(many_tunnels(stub.base(), 40), std::chrono::seconds(20));
    // A set drops repeated names, so 40 entries mean that no tunnel was left out while another was
    // posted twice.
    std::set<std::string> names;
    for (const auto& r : stub.seen()) names.insert(nlohmann::json::parse(r.body)["proxy_name"]);
    EXPECT_EQ(names.size(), 40u);
}

// Entries of a /proc/self folder, optionally only the links that name a socket.
std::size_t count_entries(const char* dir, bool sockets_only) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (!sockets_only) {
            ++n;
            continue;
        }
        // A descriptor can close between the listing and this read. The error code turns that into
        // a skipped entry instead of an exception.
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
    }
    return n;
}

// With 300 tunnels and no replies, waiting 800 ms for each in turn would take 240 seconds. The
// test therefore separates one deadline for the whole set from one deadline per request, and a
// fixed pool from one thread per tunnel.
TEST(Bind, AHangingPlatformCostsAFewThreadsAndEndsByTheOneDeadline) {
    IsolatedEnv env;
    // Listens and never accepts: every connection waits in the backlog with no reply.
    const testing::LoopbackListener listener(0, 1024);
    ASSERT_TRUE(listener.ok());
    const ClientConfig config =
        many_tunnels("http://127.0.0.1:" + std::to_string(listener.port()), 300);

    // Both baselines are taken after the listener is open and before the watcher starts, so the
    // listener's socket is in the count and the watcher's thread is not.
    const std::size_t threads_before = count_entries("/proc/self/task", false);
    const std::size_t sockets_before = count_entries("/proc/self/fd", true);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most_threads{0};
    // Samples the thread count about every 5 ms and keeps the peak. Only this thread writes
    // most_threads, so the separate load and store cannot lose an update. Keep fatal assertions
    // out of the stretch up to the join: returning with a joinable thread ends the process.
    std::thread watch([&] {
        while (!done) {
            most_threads = std::max(most_threads.load(), count_entries("/proc/self/task", false));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto wait = std::chrono::milliseconds(800);
    const auto started = std::chrono::steady_clock::now();
    bind_leases(config, wait);
    const auto took = std::chrono::steady_clock::now() - started;
    done = true;
    // After the join the peak is final and the watcher has left the thread count.
    watch.join();

    // One more for the watcher itself.
    EXPECT_LE(most_threads.load(), threads_before + 1 + kBindWorkers);
    // The call has to last from 750 ms to under 2300 ms: the lower bound shows that it really
    // waited for the silent server, the upper one that the waits did not add up.
    EXPECT_GE(took, wait - std::chrono::milliseconds(50));
    EXPECT_LT(took, wait + std::chrono::milliseconds(1500)) << "the set has one deadline";
    // Equality with the baseline means the workers have ended by the time bind_leases returns, not
    // merely been told to stop.
    EXPECT_EQ(count_entries("/proc/self/task", false), threads_before);
    EXPECT_EQ(count_entries("/proc/self/fd", true), sockets_before) << "no socket left open";
}

}  // namespace
}  // namespace tovra
