// The demo platform driven through the client's own commands, as the app uses it.
#include <gtest/gtest.h>

#include <httplib.h>

#include <fstream>

#include "app/cloud_commands.hpp"
#include "app/command_table.hpp"
#include "base/build_config.hpp"
#include "cloud/leases.hpp"
#include "cloud/operator_api.hpp"
#include "config/store.hpp"
#include "demo_platform.hpp"
#include "support/stub_server.hpp"

namespace tovra {
namespace {

using testing::IsolatedEnv;
using testing::test_config;

// Starts a platform on a port the system picks, so that tests do not collide. Both ports in the
// caller's options are overwritten with 0; take the real address from base_url() or port(). A
// failed start is recorded as a test failure and returned as null.
std::unique_ptr<demo::Platform> start_demo(demo::Options o = demo::default_options()) {
    o.port = 0;
    o.frps_port = 0;
    auto p = demo::Platform::start(o);
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
}

// Runs a command the way the bridge does and returns its answer text.
std::string run(const std::string& name, const json& args = json::object()) {
    // Table and context are new for each call, so one command can affect the next only through
    // what lies outside them, such as the saved config or the platform. Successful answers begin
    // with "ok ", three characters that a caller strips before parsing.
    CommandTable table;
    register_cloud_commands(table);
    CommandContext ctx;
    Answer a = table.dispatch(name, args, ctx);
    return (a.ok ? "ok " : "err ") + a.json;
}

TEST(DemoArguments, ListenOnlyOnLoopbackLiterals) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{}, true},
        {{"--listen", "127.0.0.1:0"}, true},
        {{"--listen", "127.1.2.3:80", "--frps-port", "0", "--port-range", "5-5"}, true},
        {{"--listen", "[::1]:18620"}, true},
        {{"--listen", "0.0.0.0:18620"}, false},
        {{"--listen", "192.168.1.10:18620"}, false},
        {{"--listen", "localhost:18620"}, false},
        {{"--listen", "127.0.0.1"}, false},
        {{"--port-range", "9-5"}, false},
        {{"--frps-port", "70000"}, false},
        {{"--token"}, false},
        {{"--bogus", "1"}, false},
        {{"--frps-bin", "/x/frps", "--frps-token", "t", "--vhost-http-port", "18080"}, true},
        {{"--frps-bin", "/x/frps", "--frps-port", "0"}, false},
        {{"--vhost-http-port", "18080"}, false},
    };
    for (const auto& [args, ok] : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        auto o = demo::parse_arguments(args);
        EXPECT_EQ(o.ok(), ok) << joined;
    }
    auto o = demo::parse_arguments({"--listen", "127.0.0.1:18621", "--port-range", "40000-40010",
                                    "--token", "t", "--frps-port", "7001"});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->port, 18621);
    EXPECT_EQ(o->lease_first, 40000);
    EXPECT_EQ(o->lease_last, 40010);
    EXPECT_EQ(o->token, "t");
    EXPECT_EQ(o->frps_port, 7001);
    // The platform's default token is the one built into the client, so both agree without any
    // setup.
    EXPECT_EQ(demo::default_options().token, build::kDefaultApiToken);

    // Options filled in by hand never pass through parse_arguments, so start has to refuse a
    // wildcard address itself.
    demo::Options open = demo::default_options();
    open.host = "0.0.0.0";
    open.port = 0;
    EXPECT_FALSE(demo::Platform::start(open));
}

TEST(DemoPlatform, LeasesAreHandedOutReleasedAndReused) {
    IsolatedEnv env;
    demo::Options o = demo::default_options();
    // Two ports for three tunnels, so the third request finds the range used up.
    o.lease_first = 30500;
    o.lease_last = 30501;
    auto demo = start_demo(o);
    ClientConfig config = test_config(demo->base_url());
    config.api_token = o.token;
    config.proxies[0].enabled = true;
    // Copied before anything is leased, so the copies do not carry the first tunnel's port and id.
    config.proxies.push_back(config.proxies[0]);
    config.proxies.push_back(config.proxies[0]);

    for (std::size_t i = 0; i < 2; ++i) {
        auto r = allocate_remote_port(ConfigStore{}, config, i);
        ASSERT_TRUE(r) << r.error();
        // The new lease is picked up from the saved file. Without this reload the next call would
        // get a config that lacks the lease just made.
        config = load_config(env.config_file());
        EXPECT_EQ(config.proxies[i].remote_port, 30500 + i);
    }
    auto full = allocate_remote_port(ConfigStore{}, config, 2);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "分配端口失败 HTTP 409 Conflict: no free port in 30500-30501");

    auto released = release_remote_port(ConfigStore{}, config, 0);
    ASSERT_TRUE(released);
    ASSERT_EQ(demo->leases().size(), 1u);
    // Uses the config that release returned, in which tunnel 0 has given up its lease. Port 30500
    // is therefore free again and goes to tunnel 2.
    auto again = allocate_remote_port(ConfigStore{}, *released, 2);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)[1]["port"], 30500);

    // With the platform restarted and its memory gone, binding re-registers the held ports.
    demo->stop();
    o.port = demo->port();
    auto restarted = start_demo(o);
    config = load_config(env.config_file());
    // The restarted platform may listen on another port, so the client is pointed at its new
    // address before binding.
    config.api_base = restarted->base_url();
    bind_leases(config);
    // Tunnels 1 and 2 still hold 30501 and 30500 in the client's config, and binding registers
    // both. The range is full again, which is why tunnel 0 gets the 409 below.
    ASSERT_EQ(restarted->leases().size(), 2u);
    EXPECT_TRUE(restarted->leases()[0].bound);
    EXPECT_EQ(allocate_remote_port(ConfigStore{}, config, 0).error(),
              "分配端口失败 HTTP 409 Conflict: no free port in 30500-30501");
    // The re-registered ids (lease-2, lease-3) are never handed out again.
    auto freed = release_remote_port(ConfigStore{}, config, 1);
    ASSERT_TRUE(freed);
    auto after_restart = allocate_remote_port(ConfigStore{}, *freed, 1);
    ASSERT_TRUE(after_restart) << after_restart.error();
    // Tunnel 0 had lease-1, tunnel 1 lease-2 and tunnel 2 lease-3; the refused request in between
    // used up no number. The restarted platform has to count on from the highest id it was told
    // of, 3, though it never issued that one itself.
    EXPECT_EQ((*after_restart)[1]["leaseId"], "lease-4");
}

TEST(DemoPlatform, LeasesAndTheirIdsSurviveARestartInTheStateFolder) {
    IsolatedEnv env;
    demo::Options o = demo::default_options();
    o.lease_first = 30700;
    o.lease_last = 30709;
    o.state_dir = env.root() / "platform";
    auto demo = start_demo(o);
    ClientConfig config = test_config(demo->base_url());
    config.api_token = o.token;
    config.proxies.push_back(config.proxies[0]);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(allocate_remote_port(ConfigStore{}, config, i));
        config = load_config(env.config_file());
    }
    // The newest lease goes, so an id taken from the count of leases would come back.
    config = *release_remote_port(ConfigStore{}, config, 1);
    demo->stop();
    // Destroying the old platform as well as stopping it means that whatever the next one knows
    // was read from the state folder.
    demo.reset();

    auto restarted = start_demo(o);
    ASSERT_TRUE(restarted);
    ASSERT_EQ(restarted->leases().size(), 1u);
    EXPECT_EQ(restarted->leases()[0].id, config.proxies[0].lease_id);
    EXPECT_EQ(restarted->leases()[0].port, 30700);
    EXPECT_EQ(restarted->leases()[0].proxy_name, config.proxies[0].name);
    config.api_base = restarted->base_url();
    auto again = allocate_remote_port(ConfigStore{}, config, 1);
    ASSERT_TRUE(again) << again.error();
    // lease-1 is still held and lease-2 was released, so a count of the leases, 1, would lead to
    // lease-2 again; the stored counter gives lease-3. The port is simply the next free one after
    // 30700.
    EXPECT_EQ((*again)[1]["leaseId"], "lease-3");
    EXPECT_EQ((*again)[1]["port"], 30701);
    restarted->stop();

    // A state file that cannot be read stops the start instead of forgetting every lease.
    std::ofstream(o.state_dir / "leases.json") << R"({"next_lease":4,"leases":[{"port":30700}]})";
    // Called directly because start_demo would report this expected failure as a failed test. The
    // file is valid JSON, but its lease entry has nothing except a port, so reading it must check
    // the fields too.
    auto broken = demo::Platform::start(o);
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("leases.json"), std::string::npos) << broken.error();
}

TEST(DemoPlatform, FrpsHookAcceptsOnlyLeasedPortsUnderTheirTunnelsName) {
    IsolatedEnv env;
    demo::Options o = demo::default_options();
    o.lease_first = 30600;
    o.lease_last = 30601;
    auto demo = start_demo(o);
    ClientConfig config = test_config(demo->base_url());
    config.api_token = o.token;
    ASSERT_TRUE(allocate_remote_port(ConfigStore{}, config, 0));
    // The hook compares tunnel names, so the name is taken from the config saved with the lease.
    const std::string name = load_config(env.config_file()).proxies[0].name;

    // Only 30600 is leased. 30601 lies inside the range and 40000 outside it, yet both get the
    // same "not leased" answer: what counts is the lease, not the range.
    struct Case {
        std::string type;
        std::string name;
        unsigned port;
        std::string answer;
    } cases[] = {
        {"tcp", name, 30600, R"({"reject":false,"unchange":true})"},
        {"tcp", "someone-else", 30600,
         R"({"reject":true,"reject_reason":"port 30600 is leased to another tunnel"})"},
        {"tcp", name, 30601, R"({"reject":true,"reject_reason":"port 30601 is not leased"})"},
        {"udp", name, 40000, R"({"reject":true,"reject_reason":"port 40000 is not leased"})"},
        // Virtual hosts are routed by domain, not by a leased port.
        {"http", name, 0, R"({"reject":false,"unchange":true})"},
    };
    httplib::Client client("127.0.0.1", demo->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " " + c.name + " " + std::to_string(c.port));
        // The request frps sends to a server plugin when a client registers a proxy. Only the
        // name, type and port differ between the cases, so the answers turn on those.
        json body = {{"version", "0.1.0"},
                     {"op", "NewProxy"},
                     {"content",
                      {{"user", {{"user", ""}, {"run_id", "r"}}},
                       {"proxy_name", c.name},
                       {"proxy_type", c.type},
                       {"remote_port", c.port}}}};
        auto res = client.Post("/frps/new-proxy?version=0.1.0&op=NewProxy", body.dump(),
                               "application/json");
        ASSERT_TRUE(res);
        // A refusal is still HTTP 200, since frps reads the decision from "reject" in the body.
        // "unchange" tells it to keep the proxy as it was sent. Status 400 is kept for a body that
        // is not JSON.
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, c.answer);
    }
    EXPECT_EQ(client.Post("/frps/new-proxy", "not json", "application/json")->status, 400);
}

TEST(DemoPlatform, WrongTokenIsRefusedWithAShortText) {
    IsolatedEnv env;
    auto demo = start_demo();
    ClientConfig config = test_config(demo->base_url());
    config.api_token = "wrong";
    auto r = allocate_remote_port(ConfigStore{}, config, 0);
    ASSERT_FALSE(r);
    // The client's message is its own prefix, then the HTTP status, then the short text the
    // platform sent.
    EXPECT_EQ(r.error(), "分配端口失败 HTTP 401 Unauthorized: invalid X-API-Token");
    // A refused request is recorded like others, so its headers can be examined even though no
    // lease came of it.
    ASSERT_EQ(demo->requests().size(), 1u);
    EXPECT_FALSE(demo->requests()[0].has_user_agent);
    EXPECT_TRUE(demo->leases().empty());
}

TEST(DemoPlatform, ShippedDataServesChineseAnnouncementsAndNoUpdate) {
    IsolatedEnv env;
    demo::Options o = demo::default_options();
    o.data_file = std::filesystem::path(build::kSourceDir) / "tools/demo_platform/demo.json";
    auto demo = start_demo(o);
    ClientConfig stored = default_config();
    // The extra slash is deliberate: the target checked at the end of this test must still begin
    // with a single one.
    stored.api_base = demo->base_url() + "/";
    ASSERT_TRUE(save_config(env.config_file(), stored));

    auto list = json::parse(run("fetch_announcements").substr(3));
    ASSERT_TRUE(list.is_array());
    ASSERT_GE(list.size(), 2u);
    int popups = 0;
    for (const auto& a : list) popups += a["popup"].get<bool>() ? 1 : 0;
    EXPECT_EQ(popups, 1);
    // Compared as raw text, because parsing would hide the order of the fields; position 0 means
    // the answer starts exactly this way.
    EXPECT_EQ(run("fetch_announcements").find(R"(ok [{"id":1,"title":")"), 0u);

    EXPECT_EQ(
        run("check_app_update"),
        R"(ok {"updateAvailable":false,"currentVersion":"0.1.5","latest":null,"forceUpdate":false,"message":"当前已是最新版本"})");
    // The update check was the last command run, so its request is the last one recorded.
    EXPECT_EQ(demo->requests().back().target,
              "/api/v1/updates/check?current_version=0.1.5&platform=linux&channel=stable");
}

TEST(DemoPlatform, OffersTheNewestMatchingReleaseAndServesItsInstaller) {
    IsolatedEnv env;
    const auto files = env.root() / "files";
    std::filesystem::create_directories(files);
    std::ofstream(files / "TOVRA_0.2.0_x64-setup.exe", std::ios::binary) << std::string(70000, 'z');
    const auto data = env.root() / "data.json";
    // Release 4 is the only one that should be offered. 3 is newer than the client's 0.1.5 but
    // older than 4, 5 is unpublished, 6 is for another platform and 7 for another channel. 8 is
    // unpublished and its file name points out of the files folder to this very data file, which
    // does exist there.
    std::ofstream(data) << R"({"releases":[
        {"id":3,"version":"0.1.10","platform":"linux","channel":"stable","published":true,"file_name":"old"},
        {"id":4,"version":"0.2.0","platform":"linux","channel":"stable","published":true,"sha256":"ab",
         "file_name":"TOVRA_0.2.0_x64-setup.exe","file_size":70000},
        {"id":5,"version":"0.3.0","platform":"linux","channel":"stable","published":false},
        {"id":6,"version":"0.9.0","platform":"windows","channel":"stable","published":true},
        {"id":7,"version":"0.9.1","platform":"linux","channel":"beta","published":true},
        {"id":8,"version":"9.0.0","file_name":"../data.json","published":false}]})";
    demo::Options o = demo::default_options();
    o.data_file = data;
    o.files_dir = files;
    auto demo = start_demo(o);
    ClientConfig stored = default_config();
    stored.api_base = demo->base_url();
    ASSERT_TRUE(save_config(env.config_file(), stored));

    // Fields that release 4 leaves out, such as title and changelog, are answered as empty
    // strings, not as null.
    EXPECT_EQ(
        run("check_app_update"),
        R"(ok {"updateAvailable":true,"currentVersion":"0.1.5","latest":{"id":4,"version":"0.2.0","platform":"linux","channel":"stable","title":"","changelog":"","fileName":"TOVRA_0.2.0_x64-setup.exe","fileSize":70000,"sha256":"ab","forceUpdate":false,"published":true,"downloadUrl":""},"forceUpdate":false,"message":null})");

    std::string got;
    DownloadHandlers h{[] { return Status(); },
                       [&](std::string_view piece) -> Status {
                           // Pieces are appended in the order they arrive, so the comparison below
                           // fails if one is lost, repeated or out of place.
                           got.append(piece);
                           return {};
                       }};
    ASSERT_TRUE(download(stored, "/api/v1/updates/4/download", h));
    EXPECT_EQ(got, std::string(70000, 'z'));
    // Release 8 is in the data but its file is not handed out, while 99 is not there at all; the
    // two different texts tell these cases apart.
    EXPECT_EQ(download(stored, "/api/v1/updates/8/download", h).error(),
              "下载安装包失败 HTTP 404 Not Found: installer not available");
    EXPECT_EQ(download(stored, "/api/v1/updates/99/download", h).error(),
              "下载安装包失败 HTTP 404 Not Found: unknown release");
}

TEST(DemoPlatform, FrpsPortAcceptsConnections) {
    demo::Options o = demo::default_options();
    o.port = 0;
    // Platform::start is used directly because start_demo would overwrite this port with 0. The
    // test needs a known port that nothing is listening on yet.
    o.frps_port = static_cast<std::uint16_t>(testing::closed_port());
    auto demo = demo::Platform::start(o);
    ASSERT_TRUE(demo) << demo.error();
    EXPECT_EQ((*demo)->frps_port(), o.frps_port);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(o.frps_port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // send returning 5 shows only that the local system took the bytes for an open connection; no
    // reply is read.
    EXPECT_EQ(::send(fd, "login", 5, 0), 5);
    ::close(fd);
}

}  // namespace
}  // namespace tovra
