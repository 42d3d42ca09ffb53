// The engine against the real frpc and frps: the locked admin port, per-tunnel state, recovery
// and hot apply, each checked on the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/contract.hpp"
#include "config/frpc_toml.hpp"
#include "config/store.hpp"
#include "frpc/engine.hpp"
#include "frpc/helpers.hpp"
#include "frpc/real_frp.hpp"
#include "support/temp_dir.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::environ_value;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;
using ::testing::StartsWith;
using testing::wait_until;

// Stores tunnel payloads in arrival order and drops other events, so a test can count them and
// compare the newest with the engine's own answer. Both methods take the lock, because an event
// can be raised while a test is reading.
class CountingSink final : public EventSink {
  public:
    // The payload arrives by value and is moved into the list. As the method is noexcept, a failed
    // allocation here would end the test program instead of reaching the engine.
    void emit(std::string_view name, std::string payload) noexcept override {
        std::lock_guard lock(mutex_);
        if (name == contract::kEventTunnels) tunnel_events_.push_back(std::move(payload));
    }
    // Hands out a copy made under the lock, so a list taken earlier keeps its size while new
    // events arrive; the check that nothing more was raised relies on that.
    std::vector<std::string> tunnel_events() const {
        std::lock_guard lock(mutex_);
        return tunnel_events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> tunnel_events_;
};

// With an engine at hand, tests start from a single tunnel, "web", at index 0 of config_.proxies.
// Tunnels that a test appends begin at index 1, and the tests use those positions to find the
// public port to connect to.
class TunnelTruth : public testing::RealFrpEngineTest<CountingSink> {
  protected:
    void SetUp() override {
        RealFrpEngineTest::SetUp();
        // A return inside the base SetUp leaves just that function, so this one has to check for
        // itself that an engine was made before it goes on.
        if (!engine_) return;
        config_.proxies = {tunnel("web", testing::closed_port())};
    }

    // Searches a fresh list on each call and copies the row out. The result is empty when the name
    // is not listed, as after a stop, so callers dereference it only once a wait or an assertion
    // has shown the tunnel to be there.
    std::optional<TunnelStatus> tunnel_named(const std::string& name) const {
        for (const auto& t : engine_->tunnels())
            if (t.name == name) return t;
        return std::nullopt;
    }
    // A tunnel that is not listed yet counts as not in the state, which lets wait_until poll this
    // from the moment of the start.
    bool tunnel_in(const std::string& name, TunnelState state) const {
        auto t = tunnel_named(name);
        return t && t->state == state;
    }
    bool log_has(const std::string& text) const {
        // The range expression is evaluated once, so the search runs over the log of a single
        // snapshot. Lines that come later are found by calling again, which is why some tests wrap
        // this in wait_until.
        for (const auto& line : engine_->snapshot().logs)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

// The credentials are read from the environment of the running process and tried against its admin
// port, then searched for in the files and the log. A second run on the same port shows that they
// are replaced.
TEST_F(TunnelTruth, AdminPortAnswersOnlyThisRunsCredentials) {
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return tunnel_in("web", TunnelState::Running); }));
    const std::uint32_t pid = *engine_->snapshot().pid;
    const http::BasicAuth creds{environ_value(pid, kAdminUserEnv),
                                environ_value(pid, kAdminPasswordEnv)};
    // Every text contains the empty string, so empty credentials would make the searches below
    // fail for the wrong reason. Asserting the lengths stops the test before that.
    ASSERT_EQ(creds.user.size(), 32u);
    ASSERT_EQ(creds.password.size(), 32u);

    const auto port = config_.web_port;
    for (const char* path : {"/api/status", "/api/config", "/api/reload"}) {
        SCOPED_TRACE(path);
        // Three ways to be refused: no credentials, the right user with a wrong password, and both
        // empty. The middle one shows that the password counts and that knowing the user name is
        // not enough.
        EXPECT_EQ(testing::loopback_get(port, path).status, 401);
        EXPECT_EQ(testing::loopback_get(port, path, http::BasicAuth{creds.user, "guess"}).status,
                  401);
        EXPECT_EQ(testing::loopback_get(port, path, http::BasicAuth{"", ""}).status, 401);
    }
    // The token stays behind the credentials; with them frpc answers.
    EXPECT_EQ(testing::loopback_get(port, "/api/status", creds).status, 200);

    // The credentials are nowhere but in frpc's environment.
    for (const auto& file : {data_dir() / "frpc.toml", data_dir() / kConfigFileName}) {
        const std::string text = read_text(file);
        EXPECT_THAT(text, Not(HasSubstr(creds.user)));
        EXPECT_THAT(text, Not(HasSubstr(creds.password)));
    }
    for (const auto& line : engine_->snapshot().logs) {
        EXPECT_THAT(line, Not(HasSubstr(creds.password)));
        // The poller's own requests do not fill the log.
        EXPECT_THAT(line, Not(HasSubstr("/api/status")));
    }

    // Every run has its own.
    engine_->stop();
    ASSERT_TRUE(engine_->start(config_).ok());
    // Read straight after start, so the pid has to be set by the time start returns ok;
    // dereferencing an empty optional would be undefined.
    const std::uint32_t pid2 = *engine_->snapshot().pid;
    ASSERT_TRUE(wait_until([&] { return tunnel_in("web", TunnelState::Running); }));
    EXPECT_NE(environ_value(pid2, kAdminPasswordEnv), creds.password);
    // config_ did not change, so the same port is asked with the first run's credentials. The wait
    // above comes first so that the 401 is the new frpc's answer and not a failed connection.
    EXPECT_EQ(testing::loopback_get(port, "/api/status", creds).status, 401);
}

TEST_F(TunnelTruth, SquattedAdminPortIsSwappedForAFreeOneForThisRun) {
    // Lives to the end of the test, so the port stays taken through the start and the reload
    // alike.
    testing::LoopbackListener squatter;  // another program got the admin port first
    config_.web_port = squatter.port();
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return tunnel_in("web", TunnelState::Running); }))
        << "the tunnel state comes from the admin API, so frpc serves it elsewhere";
    EXPECT_NE(engine_->snapshot().status, EngineState::Abnormal);

    std::string note;
    // Keeps the last line that mentions the admin port. If there is none, note stays empty and the
    // prefix assertion below stops the test before substr could throw on a position past the end.
    for (const auto& line : engine_->snapshot().logs)
        if (line.find("管理端口") != std::string::npos) note = line;
    const std::string prefix = "[control] 管理端口 " + std::to_string(squatter.port()) +
                               " 已被其他程序占用，本次运行改用 127.0.0.1:";
    ASSERT_THAT(note, StartsWith(prefix));
    const std::string spare = note.substr(prefix.size());
    EXPECT_NE(spare, std::to_string(squatter.port()));
    // The newline in the pattern makes the port match whole; without it, 4100 would also be found
    // in a line that says 41000.
    EXPECT_THAT(read_text(data_dir() / "frpc.toml"), HasSubstr("webServer.port = " + spare + "\n"));
    EXPECT_EQ(load_config(data_dir() / kConfigFileName).web_port, squatter.port())
        << "the setting is kept for the next start";

    // A reload keeps the port this frpc listens on.
    ClientConfig more = config_;
    // The copy still carries the squatted web_port, so apply is given a port other than the one
    // frpc listens on. Written to the file as it stands, it would replace the spare port there.
    more.proxies.push_back(tunnel("ssh", testing::closed_port()));
    ASSERT_TRUE(engine_->apply(more).ok());
    EXPECT_TRUE(log_has("[control] tunnel list reloaded by frpc, no restart"));
    ASSERT_TRUE(wait_until([&] { return tunnel_in("ssh", TunnelState::Running); }));
    EXPECT_THAT(read_text(data_dir() / "frpc.toml"), HasSubstr("webServer.port = " + spare + "\n"));
}

// frps runs on this machine, so a local listener on cam's public port is enough to make frps
// refuse that one tunnel while web goes through.
TEST_F(TunnelTruth, TakenPortIsAStartErrorWhileTheOtherRuns) {
    testing::LoopbackListener squatter;  // holds the public port of "cam"
    config_.proxies.push_back(tunnel("cam", squatter.port()));
    ASSERT_TRUE(engine_->start(config_).ok());
    // frpc's lines set both states at once; the admin API then adds the public address.
    ASSERT_TRUE(wait_until([&] {
        // The order of the conditions matters: web is dereferenced last, after a look has just
        // found it running. The address is waited for as well, since a running state can be seen
        // before the address is known.
        return tunnel_in("web", TunnelState::Running) &&
               tunnel_in("cam", TunnelState::StartError) &&
               !tunnel_named("web")->remote_addr.empty();
    }));
    auto web = *tunnel_named("web");
    auto cam = *tunnel_named("cam");
    EXPECT_EQ(web.type, "tcp");
    EXPECT_EQ(web.remote_addr, "127.0.0.1:" + std::to_string(config_.proxies[0].remote_port));
    EXPECT_TRUE(web.error.empty());
    EXPECT_THAT(cam.error, HasSubstr("port"));  // frpc's own reason
    EXPECT_EQ(cam.cause, "port-taken");
    EXPECT_EQ(web.cause, "");
    // One of two wanted tunnels runs, so the text counts 1 / 2 and the state is partial. The
    // failure stays with cam: web's error and cause are empty.
    const TunnelSummary sum = engine_->snapshot().summary;
    EXPECT_EQ(sum.state, "partial");
    EXPECT_EQ(sum.text, "1 / 2 条隧道运行中");
    EXPECT_EQ(sum.detail, "有隧道失败");

    // The command's answer and the last event say the same; an unchanged state raises nothing.
    const auto events = sink_.tunnel_events();
    ASSERT_FALSE(events.empty());
    // Both sides are parsed before they are compared, so differences in spacing or key order do
    // not matter. The assertion above guards back(), which is undefined on an empty list.
    EXPECT_EQ(json::parse(events.back()), json::parse(to_json(engine_->tunnels()).dump()));
    // Three brisk poll intervals leave time for further polls. If a poll raised an event without a
    // change, the sink would now hold more than the copy taken above.
    std::this_thread::sleep_for(PollPace::kBrisk * 3);
    EXPECT_EQ(sink_.tunnel_events().size(), events.size());

    // Traffic really flows through the running one.
    int fd = testing::connect_loopback(config_.proxies[0].remote_port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testing::echo_through(fd, "ping"), "ping");
    ::close(fd);

    engine_->stop();
    EXPECT_TRUE(engine_->tunnels().empty());
}

// A port frps cannot take at first (still held a moment after the tunnel went, here by another
// program) is asked for again within seconds, not after frpc's own half-minute wait.
TEST_F(TunnelTruth, TunnelRefusedForAHeldPortComesBackOnceItIsFree) {
    // Held in an optional so that reset() can close the listener and free the port in the middle
    // of the test; std::in_place constructs it there directly.
    std::optional<testing::LoopbackListener> squatter(std::in_place);
    config_.proxies.push_back(tunnel("cam", squatter->port()));
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return tunnel_in("cam", TunnelState::StartError); }));
    squatter.reset();
    // Twelve seconds is well short of the half-minute that frpc waits by itself, so its own retry
    // cannot make this pass.
    EXPECT_TRUE(wait_until([&] { return tunnel_in("cam", TunnelState::Running); },
                           std::chrono::seconds(12)))
        << ::testing::PrintToString(engine_->snapshot().logs);
    EXPECT_TRUE(log_has("[control] frps still held cam; asking for it again"));
    EXPECT_TRUE(tunnel_in("web", TunnelState::Running));
}

// The editor offers http and https for web servers; on a leased port they must run, and a web
// tunnel beside a plain one must not make frpc refuse the whole file.
TEST_F(TunnelTruth, WebTunnelsRunOnTheirLeasedPortBesideAPlainOne) {
    for (const char* type : {"http", "https"}) {
        // Built like a plain tunnel, then given the web type, so the two differ from "web" in
        // name, type and port. They land at indexes 1 and 2 of the proxies.
        ProxyRule web = tunnel(std::string("site-") + type, testing::closed_port());
        web.type = type;
        config_.proxies.push_back(web);
    }
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] {
        return tunnel_in("web", TunnelState::Running) &&
               tunnel_in("site-http", TunnelState::Running) &&
               tunnel_in("site-https", TunnelState::Running);
    })) << ::testing::PrintToString(engine_->snapshot().logs);
    EXPECT_EQ(tunnel_named("site-http")->type, "http") << "the row keeps the user's choice";
    // Starts at 1 to leave out "web" at index 0. The text sent is the same unencrypted line for
    // http and https; getting it back unchanged, with no TLS handshake, shows that the leased port
    // simply carries the bytes.
    for (std::size_t i = 1; i < config_.proxies.size(); ++i) {
        int fd = testing::connect_loopback(config_.proxies[i].remote_port);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(testing::echo_through(fd, "GET / HTTP/1.1"), "GET / HTTP/1.1");
        ::close(fd);
    }
}

TEST_F(TunnelTruth, VisitorToADeadLocalServiceMarksOnlyThatTunnel) {
    const std::uint16_t dead_port = testing::closed_port();
    ProxyRule dead = tunnel("dead", testing::closed_port());
    // Points the tunnel at a local port where nobody listens, while its public port stays an
    // ordinary free one, so frps accepts it and the fault shows when a visitor comes.
    dead.local_port = dead_port;
    config_.proxies.push_back(dead);
    // Hooks are handed over when an engine is constructed, so the fixture's engine is shut down
    // and replaced by one with a scripted look at the local service. Stop comes before
    // close_events, as in the other tests here.
    engine_->stop();
    engine_->close_events();
    EngineHooks hooks;
    hooks.find_executable = [] { return Result<fs::path>(testing::frp_bin_dir() / "frpc"); };
    hooks.local_service_up = [](const std::string& addr) {
        return testing::port_accepts(
            static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    };
    engine_ = std::make_shared<FrpcEngine>(sink_, std::move(hooks));
    ASSERT_TRUE(engine_->start(config_).ok());
    // Both reach Running although one has no local service: frpc's registration with frps does not
    // depend on it. The mark therefore needs the visitor below.
    ASSERT_TRUE(wait_until([&] {
        return tunnel_in("web", TunnelState::Running) && tunnel_in("dead", TunnelState::Running);
    }));

    // A visitor to the dead one: frpc cannot reach its local service.
    int fd = testing::connect_loopback(dead.remote_port);
    ASSERT_GE(fd, 0);
    // The visitor's connection stays open until the cause has been seen and is closed afterwards.
    ASSERT_TRUE(wait_until([&] { return tunnel_named("dead")->cause == "local-service-down"; }));
    ::close(fd);
    EXPECT_EQ(tunnel_named("dead")->error,
              "本地服务无法连接: 127.0.0.1:" + std::to_string(dead_port));
    // A dead local service is the tunnel's trouble and not the connection's, so the engine stays
    // Connected without a last error. The summary still turns partial because of the marked
    // tunnel.
    EXPECT_EQ(engine_->snapshot().status, EngineState::Connected);
    EXPECT_FALSE(engine_->snapshot().last_error);
    EXPECT_EQ(tunnel_named("web")->cause, "");
    EXPECT_EQ(engine_->snapshot().summary.state, "partial");

    // The service comes back: the tunnel is cleared at the next look.
    const testing::LoopbackListener service(dead_port, 4);
    // Another program could have taken the port since it was picked, so the listener is checked
    // before the test relies on it.
    ASSERT_TRUE(service.ok());
    // No new visitor is sent: the engine's own look through local_service_up is what clears the
    // mark, and the error text goes with it.
    EXPECT_TRUE(wait_until([&] { return tunnel_named("dead")->cause.empty(); }));
    EXPECT_TRUE(tunnel_named("dead")->error.empty());
    EXPECT_EQ(engine_->snapshot().summary.state, "running");
    EXPECT_EQ(engine_->snapshot().summary.text, "2 / 2 条隧道运行中");
}

TEST_F(TunnelTruth, WrongTokenSaysLoginRefusedAndBacksOff) {
    config_.token = "wrong";
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return testing::retry_planned(engine_->snapshot()); }));
    // The checks that follow read one snapshot, so the status, the error and the remaining wait
    // belong to the same moment.
    EngineStatus s = engine_->snapshot();
    EXPECT_EQ(s.status, EngineState::Abnormal);
    ASSERT_TRUE(s.last_error);
    EXPECT_THAT(*s.last_error, StartsWith("frpc 退出 code=1: "));
    EXPECT_THAT(*s.last_error, HasSubstr("token"));
    EXPECT_EQ(s.last_error_cause, Cause::LoginRefused);
    EXPECT_EQ(s.attempts, 1u);
    // What is left of the wait, not a time of day a clock change could move.
    EXPECT_GT(*s.retry_in_ms, 0);
    // After one failed attempt the delay is 2 s, so at most 2000 ms can be left, less what has
    // passed since the exit.
    EXPECT_LE(*s.retry_in_ms, 2000);
    EXPECT_EQ(s.summary.state, "retrying");
    EXPECT_EQ(s.summary.text, "0 / 1 条隧道运行中");
    // The line may follow the state it explains by a moment.
    EXPECT_TRUE(
        wait_until([&] { return log_has("[control] restarting frpc in 2 s (attempt 1)"); }));

    // The next try also fails and waits twice as long.
    ASSERT_TRUE(
        wait_until([&] { return engine_->snapshot().attempts == 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(
        wait_until([&] { return log_has("[control] restarting frpc in 4 s (attempt 2)"); }));

    // A stop ends the back-off for good.
    engine_->stop();
    s = engine_->snapshot();
    EXPECT_EQ(s.attempts, 0u);
    EXPECT_FALSE(s.retry_in_ms);
    EXPECT_EQ(s.summary.state, "idle");
    // The wait cut short by the stop was 4 s long. Sleeping 5 s goes past its end, so a restart
    // that had survived the stop would show up here as a pid.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(engine_->snapshot().status, EngineState::Stopped);
    EXPECT_FALSE(engine_->snapshot().pid);
}

// Stops the real frps under two running tunnels, starts it again and expects a different frpc
// process to carry them. Traffic through the second tunnel then confirms it on the wire.
TEST_F(TunnelTruth, FrpsBackAfterAnOutageIsMetByALoginAtOnceWithoutAClick) {
    config_.proxies.push_back(tunnel("ssh", testing::closed_port()));
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] {
        return tunnel_in("web", TunnelState::Running) && tunnel_in("ssh", TunnelState::Running);
    }));
    const auto pid = engine_->snapshot().pid;

    frps_.stop();
    ASSERT_TRUE(wait_until([&] { return engine_->snapshot().status == EngineState::Abnormal; }));
    // Long enough for frpc's own back-off to have grown past the next few seconds.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    ASSERT_TRUE(frps_.start());
    ASSERT_TRUE(wait_until(
        [&] {
            return tunnel_in("web", TunnelState::Running) && tunnel_in("ssh", TunnelState::Running);
        },
        std::chrono::seconds(30)));
    EngineStatus s = engine_->snapshot();
    EXPECT_NE(s.pid, pid) << "a new frpc logged in, not the old one at the end of its back-off";
    // A restart brought on by the server's return is not counted as a failure, so the number stays
    // 0; a killed frpc, by contrast, leaves it at 1.
    EXPECT_EQ(s.attempts, 0u);
    EXPECT_TRUE(log_has("又能连上了"));
    int fd = testing::connect_loopback(config_.proxies[1].remote_port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testing::echo_through(fd, "back"), "back");
    ::close(fd);
}

TEST_F(TunnelTruth, KilledFrpcIsRestartedAfterTheBackOff) {
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return tunnel_in("web", TunnelState::Running); }));
    const auto first = *engine_->snapshot().pid;
    // SIGKILL cannot be caught, so frpc has no chance to print a reason or to log out.
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);

    ASSERT_TRUE(wait_until([&] { return testing::retry_planned(engine_->snapshot()); }));
    EngineStatus s = engine_->snapshot();
    EXPECT_EQ(s.status, EngineState::Abnormal);
    // 137 is 128 plus signal number 9, the usual way to report a death by SIGKILL. No text follows
    // the code, unlike the refused login, where frpc gave a reason.
    EXPECT_EQ(s.last_error, "frpc 退出 code=137");
    EXPECT_TRUE(engine_->tunnels().empty());
    const auto killed_at = std::chrono::steady_clock::now();

    ASSERT_TRUE(wait_until([&] {
        auto pid = engine_->snapshot().pid;
        return pid && *pid != first && tunnel_in("web", TunnelState::Running);
    }));
    // The clock was started after the planned retry had been noticed, so part of the 2 s wait was
    // already gone. The bound of 1.5 s leaves room for that and still rules out an immediate
    // restart.
    EXPECT_GE(std::chrono::steady_clock::now() - killed_at, std::chrono::milliseconds(1500));
    EXPECT_EQ(engine_->snapshot().attempts, 1u);  // kept until a minute of connection
    EXPECT_FALSE(engine_->snapshot().retry_in_ms);
    int fd = testing::connect_loopback(config_.proxies[0].remote_port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testing::echo_through(fd, "again"), "again");
    ::close(fd);
}

TEST_F(TunnelTruth, TheNextRetryUsesTheServerAddressSavedSinceTheStart) {
    ClientConfig wrong = config_;
    // Nobody listens on this port, so the first login fails and the engine is left waiting to
    // retry, which is the state in which the saved file has to be picked up.
    wrong.server_port = testing::closed_port();
    ASSERT_TRUE(engine_->start(wrong).ok());
    ASSERT_TRUE(wait_until([&] { return testing::retry_planned(engine_->snapshot()); }));
    // The user fixes the port and saves; frpc is not running, so nothing else happens.
    ASSERT_TRUE(ConfigStore{}.save(config_));
    // Brings the waiting restart forward. Had it reused the settings given to start, it would dial
    // the closed port again and web would never run.
    engine_->retry_now();
    ASSERT_TRUE(wait_until([&] { return tunnel_in("web", TunnelState::Running); }));
    EXPECT_EQ(engine_->snapshot().status, EngineState::Connected);

    // A file that cannot be read does not stop the tunnels that ran.
    std::ofstream(data_dir() / kConfigFileName) << "{ broken";
    const auto pid = *engine_->snapshot().pid;
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    engine_->retry_now();
    ASSERT_TRUE(wait_until([&] {
        // Between the two processes there is no pid, so it is tested before it is compared. A new
        // pid with web running shows that the restart went ahead with usable settings although the
        // file no longer parses.
        auto now = engine_->snapshot().pid;
        return now && *now != pid && tunnel_in("web", TunnelState::Running);
    }));
}

TEST_F(TunnelTruth, RejectedConfigurationBacksOffSaysWhyAndRetriesOnRequest) {
    config_.proxies[0].type = "tcpx";  // frpc refuses the file outright
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return engine_->snapshot().attempts == 1; }));
    auto s = engine_->snapshot();
    ASSERT_TRUE(s.last_error);
    EXPECT_THAT(*s.last_error, HasSubstr("tcpx"));

    // Not a tight loop: the next attempt waits; a retry request starts it at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Half a second into a 2 s wait the count must still be 1; restarting without a pause would
    // have pushed it further.
    EXPECT_EQ(engine_->snapshot().attempts, 1u);
    // The file is still bad, so the requested start fails as well and the count goes from 1 to 2:
    // asking for a retry does not reset it.
    engine_->retry_now();
    ASSERT_TRUE(wait_until([&] { return engine_->snapshot().attempts == 2; },
                           std::chrono::milliseconds(1500)));
}

TEST_F(TunnelTruth, AddedTunnelIsReloadedWhileAnOpenConnectionSurvives) {
    ASSERT_TRUE(engine_->start(config_).ok());
    ASSERT_TRUE(wait_until([&] { return tunnel_in("web", TunnelState::Running); }));
    const auto pid = engine_->snapshot().pid;
    int fd = testing::connect_loopback(config_.proxies[0].remote_port);
    ASSERT_GE(fd, 0);
    // Proves the connection end to end before the reload, so a failure of the later echo on the
    // same descriptor can be put down to the reload.
    ASSERT_EQ(testing::echo_through(fd, "before"), "before");

    ClientConfig more = config_;
    more.proxies.push_back(tunnel("ssh", testing::closed_port()));
    ASSERT_TRUE(engine_->apply(more).ok());
    // Looked for without waiting, so the reload has to be finished and logged by the time apply
    // returns. The new tunnel's state comes later and is waited for.
    EXPECT_TRUE(log_has("[control] tunnel list reloaded by frpc, no restart"));
    ASSERT_TRUE(wait_until([&] { return tunnel_in("ssh", TunnelState::Running); }));
    EXPECT_EQ(engine_->snapshot().pid, pid);
    EXPECT_EQ(testing::echo_through(fd, "after"), "after");
    ::close(fd);
    int fd2 = testing::connect_loopback(more.proxies[1].remote_port);
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(testing::echo_through(fd2, "new"), "new");
    ::close(fd2);

    // A server-side setting cannot be reloaded: frpc is restarted.
    ClientConfig louder = more;
    // Copied from the list already in force, so the log level is the one difference and the
    // restart must come from it.
    louder.frpc_log_level = "debug";
    ASSERT_TRUE(engine_->apply(louder).ok());
    EXPECT_NE(engine_->snapshot().pid, pid);
    EXPECT_TRUE(log_has("[control] frpc started"));
    ASSERT_TRUE(wait_until([&] { return tunnel_in("ssh", TunnelState::Running); }));
}

// Stand-ins without an admin API: a frpc that never answers leaves every tunnel unknown.
TEST(TunnelTruthWithoutAdmin, SilentFrpcLeavesTunnelsUnknown) {
    testing::TempDir data;
    testing::TempDir scripts;
    // Set before the engine is made, so that its data goes to the temporary directory. Locals are
    // destroyed in reverse order, so the directories and the sink outlast this pointer to the
    // engine.
    testing::ScopedEnv xdg("TOVRA_DATA_HOME", data.path().string());
    // exec replaces the shell with sleep, so the pid the engine holds is the sleeping process
    // itself and stopping it leaves no child behind.
    const auto exe = testing::write_script(scripts.path() / "frpc", "exec sleep 60");
    NullEventSink sink;
    EngineHooks hooks;
    hooks.find_executable = [exe] { return Result<fs::path>(exe); };
    // The script ignores its arguments: asked for its version, it would just sleep. The hook
    // answers in its place.
    hooks.frpc_version = [](const fs::path&) -> Result<FrpcVersion> {
        return FrpcVersion{0, 65, 0};
    };
    auto engine = std::make_shared<FrpcEngine>(sink, std::move(hooks));
    ClientConfig config = default_config();
    config.web_port = testing::closed_port();
    ProxyRule p = default_proxy();
    p.name = "a";
    p.remote_port = 1;
    p.enabled = true;
    config.proxies = {p};
    ASSERT_TRUE(engine->start(config).ok());
    EXPECT_TRUE(wait_until([&] {
        auto t = engine->tunnels();
        return t.size() == 1 && t[0].state == TunnelState::Unknown;
    }));
    engine->stop();
    engine->close_events();
}

// frpc's own lines set a tunnel's state at once, before (and here without) any poll: the name is
// read from its bracket even when it holds brackets itself, and the reason of a start error
// becomes the tunnel's error and cause.
TEST(TunnelTruthWithoutAdmin, FrpcsLinesSetEachTunnelsStateAtOnce) {
    testing::TempDir data;
    testing::TempDir scripts;
    testing::ScopedEnv xdg("TOVRA_DATA_HOME", data.path().string());
    // Prints one line for each case and then stays alive: a plain name, a name with brackets in
    // it, a start error, and a name that is not in the configuration.
    const auto exe = testing::write_script(
        scripts.path() / "frpc",
        "echo '2026-01-02 03:04:05.678 [I] [client/control.go:168] [4f1c] [web] start proxy "
        "success'\n"
        "echo '2026-01-02 03:04:05.679 [I] [client/control.go:168] [4f1c] [cam [2]] start proxy "
        "success'\n"
        "echo '2026-01-02 03:04:05.680 [W] [client/control.go:166] [4f1c] [ssh] start error: "
        "port already used'\n"
        "echo '2026-01-02 03:04:05.681 [I] [client/control.go:168] [4f1c] [nobody] start proxy "
        "success'\n"
        "exec sleep 60");
    NullEventSink sink;
    EngineHooks hooks;
    hooks.find_executable = [exe] { return Result<fs::path>(exe); };
    hooks.frpc_version = [](const fs::path&) -> Result<FrpcVersion> {
        return FrpcVersion{0, 65, 0};
    };
    auto engine = std::make_shared<FrpcEngine>(sink, std::move(hooks));
    ClientConfig config = default_config();
    config.web_port = testing::closed_port();
    // Three of these names appear in the script's output. "idle" does not, so its state can come
    // from the polls alone.
    for (const char* name : {"web", "cam [2]", "ssh", "idle"})
        config.proxies.push_back(testing::tcp_tunnel(name, 9, testing::closed_port(), true));
    ASSERT_TRUE(engine->start(config).ok());
    auto state_of = [&](const std::string& name) -> std::optional<TunnelStatus> {
        for (const auto& t : engine->tunnels())
            if (t.name == name) return t;
        return std::nullopt;
    };
    // The ssh line is printed after those for web and cam [2], so once its error shows, the two
    // before it have been read and can be checked without waiting.
    ASSERT_TRUE(wait_until([&] {
        auto ssh = state_of("ssh");
        return ssh && ssh->state == TunnelState::StartError;
    }));
    EXPECT_EQ(state_of("web")->state, TunnelState::Running);
    EXPECT_EQ(state_of("cam [2]")->state, TunnelState::Running);
    EXPECT_EQ(state_of("ssh")->error, "port already used");
    EXPECT_EQ(state_of("ssh")->cause, "port-taken");
    EXPECT_FALSE(state_of("nobody")) << "a tunnel nobody asked for is not made up from a line";
    // The admin API never answers; the polls that follow keep what the lines said.
    std::this_thread::sleep_for(PollPace::kBrisk * 2);
    EXPECT_EQ(state_of("web")->state, TunnelState::Running);
    EXPECT_EQ(state_of("idle")->state, TunnelState::Unknown);
    // The one frpc said nothing of counts by the connected frpc; the refused one does not.
    const TunnelSummary sum = engine->snapshot().summary;
    // web, cam [2] and idle make 3 and ssh is left out, while the 4 wanted are the configured
    // tunnels. The unlisted "nobody" adds to neither number.
    EXPECT_EQ(sum.running, 3u);
    EXPECT_EQ(sum.wanted, 4u);
    engine->stop();
    engine->close_events();
}

// The wanted list sets the order and the types, and frpc's answer is laid over it. No usable
// answer makes them Unknown, an empty object leaves them Waiting, and a listed tunnel that was not
// wanted is added at the end. Where the two disagree on the type, the wanted one stays: b is
// listed under tcp in the last case and remains udp.
TEST(TunnelStatusMerge, FrpcAnswerOverWantedTunnels) {
    // The fields are name, type, state, error, public address and cause, in that order; rows that
    // stop earlier leave the cause empty.
    const std::vector<TunnelStatus> wanted = {{"a", "tcp", TunnelState::Waiting, {}, {}},
                                              {"b", "udp", TunnelState::Waiting, {}, {}}};
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        std::vector<TunnelStatus> expected;
    } cases[] = {
        {"no answer",
         std::nullopt,
         {{"a", "tcp", TunnelState::Unknown, {}, {}}, {"b", "udp", TunnelState::Unknown, {}, {}}}},
        {"not frpc's JSON",
         std::string("<html>"),
         {{"a", "tcp", TunnelState::Unknown, {}, {}}, {"b", "udp", TunnelState::Unknown, {}, {}}}},
        {"logged out: nothing listed", std::string("{}"), wanted},
        {"every phase",
         std::string(R"({"tcp":[{"name":"a","type":"tcp","status":"start error",)"
                     R"("err":"port unavailable","remote_addr":""}],)"
                     R"("udp":[{"name":"b","type":"udp","status":"running","err":"",)"
                     R"("remote_addr":"127.0.0.1:9"},{"name":"x","status":"check failed"}]})"),
         {{"a", "tcp", TunnelState::StartError, "port unavailable", {}, "port-taken"},
          {"b", "udp", TunnelState::Running, {}, "127.0.0.1:9"},
          {"x", "udp", TunnelState::CheckFailed, {}, {}}}},
        {"waiting words and an unknown one",
         std::string(R"({"tcp":[{"name":"a","status":"wait start"},{"name":"b","status":"new"}],)"
                     R"("http":[{"name":"c","type":"http","status":"closed"},)"
                     R"({"name":"d","type":"http","status":"sleeping"}]})"),
         {{"a", "tcp", TunnelState::Waiting, {}, {}},
          {"b", "udp", TunnelState::Waiting, {}, {}},
          {"c", "http", TunnelState::Closed, {}, {}},
          {"d", "http", TunnelState::Unknown, {}, {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the JSON checks whole rows and their order at once, and a failure prints them
        // in readable form.
        EXPECT_EQ(to_json(merge_tunnel_status(wanted, c.answer)), to_json(c.expected));
    }
}

// frpc's texts, as its releases write them, each read as the one cause the user can act on.
TEST(FrpcCause, ReadsEachOfFrpcsTexts) {
    // Single words do not decide. "login to the server failed" stands before a refused token and
    // before a failed dial, and "connection refused" may concern the server or a local service, so
    // the rest of the text has to settle it. Ordinary lines and the empty text give None.
    const std::pair<const char*, Cause> cases[] = {
        {"login to the server failed: token in login doesn't match token from configuration",
         Cause::LoginRefused},
        {"[E] [client/service.go:301] login to server failed: authorization failed",
         Cause::LoginRefused},
        {"connect to server error: dial tcp 127.0.0.1:7000: connect: connection refused",
         Cause::ServerUnreachable},
        {"login to the server failed: dial tcp: lookup frps.invalid on 127.0.0.53:53: no such host",
         Cause::ServerUnreachable},
        {"dial tcp 10.0.0.1:7000: i/o timeout", Cause::ServerUnreachable},
        {"port unavailable", Cause::PortTaken},
        {"[web] start error: port already used", Cause::PortTaken},
        {"new proxy [web] error: port 30000 is not leased", Cause::PortNotLeased},
        {"[ssh] connect to local service [127.0.0.1:22] error: dial tcp: connection refused",
         Cause::LocalServiceDown},
        {"[cam] health check failed", Cause::LocalServiceDown},
        {"proxy added: [ssh]", Cause::None},
        {"", Cause::None},
    };
    for (const auto& [text, cause] : cases) EXPECT_EQ(frpc_cause(text), cause) << text;
}

TEST(RetryDelay, DoublesFromTwoSecondsToAMinute) {
    // The delay is 2 to the power of the attempts, capped at 60: five give 32, and six would give
    // 64 but stop at 60. The case of 1000 guards against computing the power first, which would
    // overflow long before the cap applied.
    const std::pair<std::uint32_t, int> cases[] = {{1, 2},  {2, 4},  {3, 8},  {4, 16},
                                                   {5, 32}, {6, 60}, {7, 60}, {1000, 60}};
    for (auto [attempts, seconds] : cases)
        EXPECT_EQ(retry_delay(attempts).count(), seconds) << attempts;
}

}  // namespace
}  // namespace tovra
