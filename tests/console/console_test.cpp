#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/application.hpp"
#include "app/console/console.hpp"
#include "app/event_batch.hpp"
#include "base/contract.hpp"
#include "base/identity.hpp"
#include "console/raw_peer.hpp"
#include "frpc/engine.hpp"
#include "httplib.h"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tovra {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// What get_app_version answers: the version this build carries.
std::string version_answer() { return R"({"ok":")" + std::string(identity::kVersion) + "\"}"; }

// Accepts both calls and does nothing, so a command that opens a path or asks to exit cannot
// disturb the machine running the tests.
class NoHost final : public HostServices {
  public:
    Status open_path(const std::string&) override { return {}; }
    void request_exit(int) override {}
};

// A console over a tiny page and a data folder of its own, and a client that speaks to it with
// whatever headers a case needs.
class ConsoleTest : public ::testing::Test {
  protected:
    ConsoleTest() : data_("XDG_DATA_HOME", (tmp_.path() / "data").string()) {
        fs::create_directories(tmp_.path() / "page" / "assets");
        std::ofstream(tmp_.path() / "page" / "index.html") << "<!doctype html><p>page</p>";
        std::ofstream(tmp_.path() / "page" / "assets" / "app.js") << "console.log(1)";
        // Its build-time compressed form (the console hands it on as it is).
        std::ofstream(tmp_.path() / "page" / "assets" / "app.js.gz") << "gzipped app.js";
        std::ofstream(tmp_.path() / "secret.txt") << "outside";
        ConsoleSettings settings;
        settings.page_dir = tmp_.path() / "page";
        settings.os_type = "linux";
        settings.image_origins = {"http://127.0.0.1:9"};
        settings.pages_open = [this](bool open) {
            std::lock_guard lock(pages_mutex_);
            pages_.push_back(open);
        };
        auto started = console_.start(app_, settings);
        EXPECT_TRUE(started) << started.error();
        own_host_ = "127.0.0.1:" + std::to_string(console_.port());
    }
    ~ConsoleTest() override { console_.stop(); }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", console_.port());
        c.set_read_timeout(10, 0);
        return c;
    }
    httplib::Headers bearer(const std::string& host = {}) {
        return {{"Authorization", "Bearer " + console_.secret()},
                {"Host", host.empty() ? own_host_ : host}};
    }
    // A session as a page gets one: the ticket of a window's address traded at the console.
    std::string open_session() {
        const std::string url = console_.window_url();
        auto res = client().Post("/api/session", {{"Host", own_host_}},
                                 json{{"ticket", url.substr(url.find("#ticket=") + 8)}}.dump(),
                                 "application/json");
        EXPECT_TRUE(res && res->status == 200);
        return res && res->status == 200 ? json::parse(res->body).value("session", "") : "";
    }
    std::string invoke(const std::string& body) {
        auto res = client().Post("/api/invoke", bearer(), body, "application/json");
        EXPECT_TRUE(res);
        return res ? res->body : "";
    }

    std::vector<bool> pages() {
        std::lock_guard lock(pages_mutex_);
        return pages_;
    }
    // 0 is no HTTP status, so a request that got no answer cannot pass for an expected one.
    int view(const std::string& body) {
        auto res = client().Post("/api/view", bearer(), body, "application/json");
        EXPECT_TRUE(res);
        return res ? res->status : 0;
    }

    // The order of these members matters. The folder exists before data_ points the environment
    // into it, and the environment is set before the console and the application are built. app_
    // comes after both console_ and host_ because it takes references from them, and it is
    // destroyed before them.
    TempDir tmp_;
    ScopedEnv data_;
    std::mutex pages_mutex_;
    std::vector<bool> pages_;
    Console console_;
    NoHost host_;
    Application app_{console_.events(), host_};
    std::string own_host_;
};

TEST_F(ConsoleTest, SecretIsFreshAndTheWindowAddressHoldsOnlyATicket) {
    Console other;
    EXPECT_GE(console_.secret().size() * 4, 128u);  // hexadecimal digits
    EXPECT_NE(console_.secret(), other.secret());
    const std::string first = console_.window_url();
    const std::string prefix = "http://" + own_host_ + "/#ticket=";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    EXPECT_EQ(first.find(console_.secret()), std::string::npos);
    EXPECT_NE(console_.window_url(), first);  // each window its own ticket
}

// Each guard alone refuses; only a credential of this console, its host and its origin together
// reach the API. The page's files need none. No cookie is a credential.
TEST_F(ConsoleTest, GuardsRefuseEveryApiRequestWithoutACredentialHostAndOrigin) {
    const std::string own_origin = "http://" + own_host_;
    const std::string port = std::to_string(console_.port());
    const std::string session = open_session();
    const std::string bearer_key = "Bearer " + console_.secret();
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {"the page, no credentials", "GET", "/", {{"Host", own_host_}}, 200},
        {"no credentials, api", "POST", "/api/invoke", {{"Host", own_host_}}, 401},
        {"no credentials, greeting", "GET", "/api/console", {{"Host", own_host_}}, 401},
        {"the secret as a cookie",
         "POST",
         "/api/invoke",
         {{"Host", own_host_}, {"Cookie", "tovra_console=" + console_.secret()}},
         401},
        {"wrong bearer",
         "GET",
         "/api/console",
         {{"Host", own_host_}, {"Authorization", "Bearer 00"}},
         403},
        {"wrong session",
         "GET",
         "/api/console",
         {{"Host", own_host_}, {"X-Tovra-Session", session.substr(1)}},
         403},
        {"the secret as a session",
         "GET",
         "/api/console",
         {{"Host", own_host_}, {"X-Tovra-Session", console_.secret()}},
         403},
        {"secret one digit short",
         "GET",
         "/api/console",
         {{"Host", own_host_}, {"Authorization", "Bearer " + console_.secret().substr(1)}},
         403},
        {"foreign host with bearer",
         "GET",
         "/api/console",
         {{"Host", "evil.example:" + port}, {"Authorization", bearer_key}},
         403},
        {"foreign host, the page", "GET", "/", {{"Host", "evil.example:" + port}}, 403},
        {"own host, other port",
         "GET",
         "/api/console",
         {{"Host", "127.0.0.1:1"}, {"Authorization", bearer_key}},
         403},
        {"session POST from a foreign page",
         "POST",
         "/api/invoke",
         {{"Host", own_host_}, {"X-Tovra-Session", session}, {"Origin", "http://evil.example"}},
         403},
        {"bearer POST from a foreign page",
         "POST",
         "/api/invoke",
         {{"Host", own_host_}, {"Authorization", bearer_key}, {"Origin", "null"}},
         403},
        {"localhost with bearer",
         "GET",
         "/api/console",
         {{"Host", "localhost:" + port}, {"Authorization", bearer_key}},
         200},
        {"session POST from the page",
         "POST",
         "/api/invoke",
         {{"Host", own_host_}, {"X-Tovra-Session", session}, {"Origin", own_origin}},
         200},
        {"bearer POST from a script",
         "POST",
         "/api/invoke",
         {{"Host", own_host_}, {"Authorization", bearer_key}},
         200},
    };
    for (const auto& c : cases) {
        auto cl = client();
        auto res = std::string(c.method) == "GET"
                       ? cl.Get(c.path.c_str(), c.headers)
                       : cl.Post(c.path.c_str(), c.headers, R"({"cmd":"get_app_version"})",
                                 "application/json");
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what;
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.what;
        EXPECT_FALSE(res->has_header("Set-Cookie")) << c.what;
        if (c.status == 200 && std::string(c.method) == "POST") {
            EXPECT_EQ(res->body, version_answer()) << c.what;
        } else if (c.status != 200) {
            EXPECT_EQ(res->body.find(identity::kVersion), std::string::npos) << c.what;
        }
    }
}

// A ticket opens one session, once, and only for a short while; a used or unknown one opens
// nothing, so an address left in a history or on a command line is worth nothing.
TEST_F(ConsoleTest, ATicketOpensOneSessionOnce) {
    const auto trade = [this](const std::string& ticket, httplib::Headers headers = {}) {
        headers.emplace("Host", own_host_);
        auto res = client().Post("/api/session", headers, json{{"ticket", ticket}}.dump(),
                                 "application/json");
        return res ? std::make_pair(res->status, res->body) : std::make_pair(-1, std::string());
    };
    const std::string url = console_.window_url();
    const std::string ticket = url.substr(url.find("#ticket=") + 8);
    const auto [status, body] = trade(ticket);
    ASSERT_EQ(status, 200) << body;
    const std::string session = json::parse(body).at("session").get<std::string>();
    EXPECT_NE(session, ticket);
    EXPECT_NE(session, console_.secret());
    EXPECT_EQ(trade(ticket).first, 403);  // used
    EXPECT_EQ(trade(console_.secret()).first, 403);
    EXPECT_EQ(trade("").first, 403);
    // A foreign page cannot spend a ticket it learnt.
    const std::string other = console_.window_url();
    EXPECT_EQ(
        trade(other.substr(other.find("#ticket=") + 8), {{"Origin", "http://evil.example"}}).first,
        403);
    auto res = client().Get("/api/console", {{"Host", own_host_}, {"X-Tovra-Session", session}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// What anyone on the machine can send before the console knows who it is costs a few KiB and
// a few seconds, and the owner is answered meanwhile.
TEST_F(ConsoleTest, HeadsAreBoundedBeforeAnyCredentialIsLookedAt) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* status;
    };
    std::string many = "GET / HTTP/1.1\r\nHost: " + own_host_ + "\r\n";
    for (int i = 0; i < 60000; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    const std::vector<Case> cases = {
        {"a request line with no line feed", "GET /" + std::string(1 << 20, 'a'), "431"},
        {"60,000 headers", many + "\r\n", "431"},
        {"a header without end", "GET / HTTP/1.1\r\nX: " + std::string(1 << 20, 'b'), "431"},
        {"no credentials", "POST /api/invoke HTTP/1.1\r\nHost: " + own_host_ + "\r\n\r\n", "401"},
    };
    for (const auto& c : cases) {
        testing::RawPeer peer(console_.port());
        ASSERT_TRUE(peer.connected());
        peer.send(c.bytes);  // cut short once the console has answered
        const std::string answer = peer.read_all();
        EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::string(c.status) + " ", 0), 0u)
            << c.what << ": " << answer.substr(0, 80);
    }
}

TEST_F(ConsoleTest, SlowAndIdleConnectionsNeverKeepTheOwnerWaiting) {
    std::vector<testing::RawPeer> attack;
    for (int i = 0; i < 40; ++i) {
        attack.emplace_back(console_.port());
        // Twelve and more that send their head a byte at a time and never end it.
        if (i % 2 == 0) attack.back().send("GET / HTTP/1.1\r\nX-Slow: ");
    }
    // And as many that trade a ticket (no credential needed) whose body never comes.
    for (int i = 0; i < 20; ++i) {
        attack.emplace_back(console_.port());
        attack.back().send("POST /api/session HTTP/1.1\r\nHost: " + own_host_ +
                           "\r\nContent-Length: 100\r\n\r\n{");
    }
    for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < 40; i += 2) attack[i].send("a");
        auto c = client();
        c.set_read_timeout(2, 0);
        auto res =
            c.Post("/api/invoke", bearer(), R"({"cmd":"get_app_version"})", "application/json");
        ASSERT_TRUE(res) << "round " << round;
        EXPECT_EQ(res->body, R"({"ok":"0.1.5"})");
    }
}

// A chunked body counts toward the cap as a declared one does: refused at 8 MiB, never read to
// its end or kept.
TEST_F(ConsoleTest, AChunkedBodyOverTheCapIsRefused) {
    testing::RawPeer peer(console_.port());
    ASSERT_TRUE(peer.send("POST /api/invoke HTTP/1.1\r\nHost: " + own_host_ +
                          "\r\nAuthorization: Bearer " + console_.secret() +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    std::size_t sent = 0;
    while (sent < (300u << 20) && peer.send(chunk)) sent += 0x10000;
    EXPECT_LT(sent, 64u << 20);
    const std::string answer = peer.read_all();
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 80);

    // A declared length over the cap is refused before a byte of it is read.
    testing::RawPeer declared(console_.port());
    declared.send("POST /api/invoke HTTP/1.1\r\nHost: " + own_host_ + "\r\nAuthorization: Bearer " +
                  console_.secret() + "\r\nContent-Length: 314572800\r\n\r\n");
    const std::string refused = declared.read_all();
    EXPECT_EQ(refused.rfind("HTTP/1.1 413 ", 0), 0u) << refused.substr(0, 80);
    EXPECT_EQ(invoke(R"({"cmd":"get_app_version"})"), R"({"ok":"0.1.5"})");
}

TEST_F(ConsoleTest, ServesThePageWithItsPolicyAndNothingOutsideIt) {
    auto page = client().Get("/", bearer());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, "<!doctype html><p>page</p>");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    const auto csp = page->get_header_value("Content-Security-Policy");
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    // The fixture's image origin is on loopback: another port of this machine is never allowed.
    EXPECT_NE(csp.find("img-src 'self' data:;"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self';"), std::string::npos) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;

    auto asset = client().Get("/assets/app.js", bearer());
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->status, 200);
    EXPECT_EQ(asset->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    for (const char* path :
         {"/../secret.txt", "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/missing.js"}) {
        auto res = client().Get(path, bearer());
        ASSERT_TRUE(res) << path;
        EXPECT_NE(res->status, 200) << path;
        EXPECT_EQ(res->body.find("outside"), std::string::npos) << path;
    }
}

// A file compressed at build time goes compressed to a request that takes gzip, and plain to any
// other; both say that they vary by the encoding. The compressed form is no file of its own.
TEST_F(ConsoleTest, ServesTheCompressedFormOnlyToARequestThatTakesIt) {
    struct Case {
        const char* accept;  // nullptr: no Accept-Encoding at all
        bool gzip;
    };
    for (const Case& c : std::initializer_list<Case>{{"gzip, deflate, br", true},
                                                     {"br;q=1.0, GZIP;q=0.8", true},
                                                     {"*", true},
                                                     {"gzip;q=0", false},
                                                     {"gzip; q=0.0, identity", false},
                                                     {"*, gzip;q=0", false},
                                                     {"identity", false},
                                                     {"", false},
                                                     {nullptr, false}}) {
        auto headers = bearer();
        if (c.accept) headers.emplace("Accept-Encoding", c.accept);
        auto raw = client();
        raw.set_decompress(false);  // the bytes as sent
        auto res = raw.Get("/assets/app.js", headers);
        const std::string label = c.accept ? c.accept : "(none)";
        ASSERT_TRUE(res) << label;
        EXPECT_EQ(res->status, 200) << label;
        EXPECT_EQ(res->body, c.gzip ? "gzipped app.js" : "console.log(1)") << label;
        EXPECT_EQ(res->get_header_value("Content-Encoding"), c.gzip ? "gzip" : "") << label;
        EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding") << label;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/javascript; charset=utf-8") << label;
    }
    auto headers = bearer();
    headers.emplace("Accept-Encoding", "gzip");
    auto raw = client();
    raw.set_decompress(false);
    auto page = raw.Get("/", headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->get_header_value("Content-Encoding"), "") << "no compressed form of it";
    EXPECT_EQ(client().Get("/assets/app.js.gz", bearer())->status, 404);
}

TEST_F(ConsoleTest, InvokeAnswersAsTheCommandLineHostDoes) {
    struct Case {
        std::string body;
        std::string answer_prefix;
    };
    const std::vector<Case> cases = {
        {R"({"cmd":"get_app_version"})", version_answer()},
        {R"({"cmd":"get_app_version","args":{"extra":1}})", version_answer()},
        {R"({"cmd":"GET_APP_VERSION"})", R"({"err":")"},
        {R"(not json)", R"({"err":"请求不是合法的 JSON)"},
        {R"({"args":{}})", R"({"err":"请求必须是带有字符串 cmd 的 JSON 对象"})"},
        {R"({"cmd":"set_autostart_enabled","args":{"enabled":true,"enabled":false}})",
         R"({"err":"命令 set_autostart_enabled 的参数 enabled)"},
    };
    for (const auto& c : cases) {
        const auto answer = invoke(c.body);
        EXPECT_EQ(answer.rfind(c.answer_prefix, 0), 0u) << c.body << " -> " << answer;
    }
}

// Reads the event stream until `enough` says so or the time runs out; answers the data lines.
std::vector<json> read_events(httplib::Client& cl, const httplib::Headers& headers,
                              const std::function<bool(const std::vector<json>&)>& enough,
                              const std::function<void()>& once_open,
                              const std::string& path = "/api/events") {
    std::vector<json> events;
    // Network chunks do not line up with events, so an unfinished block waits here for the chunk
    // that completes it.
    std::string pending;
    bool opened = false;
    // Looked at only when data arrives; a stream that falls silent is ended by the client's own
    // read timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    cl.Get(path, headers, [&](const char* data, size_t n) {
        pending.append(data, n);
        std::size_t end;
        // A blank line ends a block. If the buffer holds one finished block and the start of
        // another, the first is taken out and the rest stays for the next chunk.
        while ((end = pending.find("\n\n")) != std::string::npos) {
            const std::string block = pending.substr(0, end);
            pending.erase(0, end + 2);
            // The first finished block, whatever it holds, shows that the stream is live. Emitting
            // any sooner could lose events, since nobody might be listening yet. The callback runs
            // inside the receiver, so no further data is read until it returns.
            if (!opened) {
                opened = true;
                once_open();
            }
            // The prefix is six characters long, and the rest is a JSON array, as one block can
            // carry a batch of events. Blocks without the prefix are skipped.
            if (block.rfind("data: ", 0) == 0)
                for (auto& e : json::parse(block.substr(6))) events.push_back(std::move(e));
        }
        // Returning false makes the client abandon the request, which is how the reader leaves a
        // stream that has no end of its own.
        return !enough(events) && std::chrono::steady_clock::now() < deadline;
    });
    return events;
}

TEST_F(ConsoleTest, EventsStreamInOrderAndAFloodIsBoundedToTheLogWindow) {
    auto cl = client();
    const auto events = read_events(
        cl, bearer(),
        [](const std::vector<json>& got) {
            // The progress event is emitted last, so its arrival means that everything before it
            // has been delivered or dropped.
            return !got.empty() && got.back()["event"] == "ota-progress";
        },
        [this] {
            auto& sink = console_.events();
            // The whole burst is emitted while the reader is held in this callback, so the lines
            // pile up in the console.
            for (int i = 0; i < 2000; ++i)
                sink.emit(contract::kEventLog, json("line " + std::to_string(i)).dump());
            sink.emit("ota-progress", R"({"stage":"done"})");
        });
    ASSERT_FALSE(events.empty());
    std::size_t lines = 0;
    for (const auto& e : events) lines += e["event"] == contract::kEventLog ? 1 : 0;
    EXPECT_LE(lines, EventBatcher::kLogWindow);
    // Dropped lines must be announced: some event has to carry the notice that lines were left
    // out.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const json& e) {
        return e["payload"].is_string() &&
               e["payload"].get<std::string>().find("行已省略") != std::string::npos;
    }));
    // The newest line survives the trimming and stands directly before the progress event, so the
    // order across event kinds holds.
    EXPECT_EQ(events[events.size() - 2]["payload"], "line 1999");
    EXPECT_EQ(events.back()["payload"]["stage"], "done");
}

// A page that hides its log view says so for its own stream; the console then sends its lines in
// batches as long as the page's history, so nothing it would have kept is left out.
TEST_F(ConsoleTest, AStreamWhosePageHidesItsLinesGetsAHistorysWorthPerBatch) {
    auto cl = client();
    // Shadows the fixture's helper and records no failure itself; -1 stands for no answer, and the
    // checks after the stream catch it.
    const auto view = [this](const std::string& body) {
        auto res = client().Post("/api/view", bearer(), body, "application/json");
        return res ? res->status : -1;
    };
    int hidden = 0, unknown = 0, bad = 0, unnamed = 0;
    const auto events = read_events(
        cl, bearer(),
        [](const std::vector<json>& got) {
            return !got.empty() && got.back()["event"] == "ota-progress";
        },
        [&] {
            // Sent while the stream is open and before the burst, since the setting belongs to a
            // live stream. No stream is named page-2, so that request finds nothing to change.
            hidden = view(R"({"view":"page-1","logs":false})");
            unknown = view(R"({"view":"page-2","logs":false})");
            bad = view(R"({"view":"page-1","logs":"no"})");
            unnamed = view(R"({"view":"","logs":false})");
            auto& sink = console_.events();
            for (int i = 0; i < 2000; ++i)
                sink.emit(contract::kEventLog, json("line " + std::to_string(i)).dump());
            sink.emit("ota-progress", R"({"stage":"done"})");
        },
        "/api/events?view=page-1");
    EXPECT_EQ(hidden, 204);
    EXPECT_EQ(unknown, 404);
    EXPECT_EQ(bad, 400);
    EXPECT_EQ(unnamed, 400);
    std::size_t lines = 0;
    for (const auto& e : events) lines += e["event"] == contract::kEventLog ? 1 : 0;
    // The same burst that was cut down in the test above arrives here in full.
    EXPECT_EQ(lines, 2000u);
    EXPECT_EQ(events.front()["payload"], "line 0");
    EXPECT_EQ(events.back()["payload"]["stage"], "done");
}

// An open event stream is a page someone looks at: the tunnels' state is then polled briskly.
TEST_F(ConsoleTest, AnOpenEventStreamCountsAsAnOpenWindow) {
    auto& engine = *app_.context().engine;
    EXPECT_FALSE(engine.watched());
    auto cl = client();
    bool watched_while_open = false;
    // The condition is true from the start, so the reader leaves after its first chunk.
    read_events(
        cl, bearer(), [](const std::vector<json>&) { return true; },
        [&] { watched_while_open = engine.watched(); });
    EXPECT_TRUE(watched_while_open);
    // The console notices the reader has gone at its next write.
    EXPECT_TRUE(testing::wait_until([&] {
        // Emitting inside the poll gives the console something to write on each round. One write
        // may not be enough, as it can still succeed after the reader has closed its end.
        console_.events().emit(contract::kEventLog, R"("nudge")");
        return !engine.watched();
    }));
}

// The desktop host sees its window's process end before any write could fail: the streams end
// then, the core hears no window is open, and the next window counts as open again.
TEST_F(ConsoleTest, AWindowKnownGoneEndsItsStreamsAndTheNextOneCountsAgain) {
    auto& engine = *app_.context().engine;
    // Starts as true so that a callback that never ran fails the test.
    bool watched_after_end = true;
    auto first = client();
    const auto before = std::chrono::steady_clock::now();
    // The condition is never met, so only the console or a time limit can end this read.
    read_events(
        first, bearer(), [](const std::vector<json>&) { return false; },
        [&] {
            console_.end_streams();
            // Read right after the call, without polling: the engine must count as unwatched by
            // the time end_streams returns.
            watched_after_end = engine.watched();
        });
    EXPECT_FALSE(watched_after_end);
    // Ended by the console, not by the reader's own ten-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8));
    // Ending the streams is not a stop: the console keeps listening and takes new ones.
    auto second = client();
    bool watched_again = false;
    read_events(
        second, bearer(), [](const std::vector<json>&) { return true; },
        [&] { watched_again = engine.watched(); });
    EXPECT_TRUE(watched_again);
}

// An event stream read on a thread of its own until the console ends it or the test is done.
class OpenStream {
  public:
    // Waits until the first bytes arrive or the request ends, so a test can check open() straight
    // away.
    OpenStream(int port, httplib::Headers headers, const std::string& path)
        : client_("127.0.0.1", port), thread_([this, headers, path] {
              // Longer than the 15 s between keep-alive writes, so a quiet stream is not mistaken
              // for a dead one.
              client_.set_read_timeout(30, 0);
              auto res = client_.Get(path, headers, [this](const char*, size_t) {
                  opened_ = true;
                  return true;
              });
              // Stored before ended_ is set, so whoever sees ended() as true also reads the final
              // status.
              status_ = res ? res->status : -1;
              ended_ = true;
          }) {
        // The result of the wait is dropped on purpose; a stream that did not open shows up when
        // the test asks open().
        testing::wait_until([this] { return opened_ || ended_; });
    }
    // Stopping the client breaks off the blocked read so that the join can return. A thread still
    // joinable when destroyed would end the whole process.
    ~OpenStream() {
        client_.stop();
        thread_.join();
    }
    bool open() const { return opened_ && !ended_; }
    bool ended() const { return ended_; }
    int status() const { return status_; }

  private:
    httplib::Client client_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int> status_{0};
    // Declared last because it starts in the initialiser list and uses the client and the flags at
    // once, which must already be built.
    std::thread thread_;
};

// A page says when it cannot be seen (minimised, a background tab) and when it goes (its window
// closes): a page nobody sees is not watched, so alerts are due; a page that goes ends its stream
// at once instead of at the next keep-alive write, up to 15 s later.
TEST_F(ConsoleTest, APageThatCannotBeSeenIsNotWatchedAndOneThatGoesEndsItsStream) {
    auto& engine = *app_.context().engine;
    // Polled because a stream is opened on other threads. After a page report the tests read
    // engine.watched() directly instead, as the report must have taken effect before its 204 is
    // sent.
    const auto watched = [&](bool want) {
        return testing::wait_until([&] { return engine.watched() == want; });
    };
    OpenStream a(console_.port(), bearer(), "/api/events?view=page-a");
    ASSERT_TRUE(a.open());
    EXPECT_TRUE(watched(true));
    EXPECT_EQ(view(R"({"view":"page-a","state":"hidden"})"), 204);
    EXPECT_FALSE(engine.watched());

    // A new page counts as visible until it says otherwise, so the engine is watched again
    // although page-a is hidden.
    OpenStream b(console_.port(), bearer(), "/api/events?view=page_b");
    EXPECT_TRUE(watched(true));
    EXPECT_EQ(view(R"({"view":"page_b","state":"hidden"})"), 204);
    EXPECT_FALSE(engine.watched());
    EXPECT_EQ(view(R"({"view":"page-a","state":"visible"})"), 204);
    EXPECT_TRUE(engine.watched());

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(view(R"({"view":"page-a","state":"gone"})"), 204);
    EXPECT_FALSE(engine.watched());  // page_b is still hidden
    EXPECT_TRUE(testing::wait_until([&] { return a.ended(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    // The farewell of page-a ends the streams under that name only.
    EXPECT_TRUE(b.open());

    // A hidden page whose stream reconnects (the browser does so by itself) is still hidden.
    OpenStream b_again(console_.port(), bearer(), "/api/events?view=page_b");
    ASSERT_TRUE(b_again.open());
    EXPECT_FALSE(engine.watched());
    // Just one report so far: the callback tells whether any page is open, not whether one is
    // seen. Hiding, showing and losing page-a add nothing while page_b is still there.
    EXPECT_EQ(pages(), std::vector<bool>{true});
    // Two streams now share this name, and one farewell ends both. No page is left after that, so
    // the callback reports false.
    EXPECT_EQ(view(R"({"view":"page_b","state":"gone"})"), 204);
    EXPECT_TRUE(testing::wait_until([&] { return b.ended() && b_again.ended(); }));
    EXPECT_EQ(pages(), (std::vector<bool>{true, false}));

    // A client that names no page counts as seen, as before pages said anything.
    OpenStream plain(console_.port(), bearer(), "/api/events");
    EXPECT_TRUE(watched(true));
    EXPECT_EQ(pages(), (std::vector<bool>{true, false, true}));
    // Its reader is ended from the console's side: under Wine a client's own stop does not wake
    // a blocked read.
    console_.end_streams();
}

TEST_F(ConsoleTest, WhatAPageSaysOfItselfIsChecked) {
    // In turn: no JSON, nothing said about the page, an unknown state, an empty name, a space in
    // the name and a name that is not a string.
    for (const char* body : {R"(not json)", R"({"view":"a"})", R"({"view":"a","state":"shown"})",
                             R"({"view":"","state":"hidden"})", R"({"view":"a b","state":"gone"})",
                             R"({"view":["a"],"state":"gone"})"})
        EXPECT_EQ(view(body), 400) << body;
    // A name may have 64 characters: 65 are refused here and 64 pass below.
    EXPECT_EQ(view(R"({"view":")" + std::string(65, 'a') + R"(","state":"hidden"})"), 400);
    // Accepted although no stream has this name, unlike the log setting, which answers 404 for an
    // unknown page.
    EXPECT_EQ(view(R"({"view":")" + std::string(64, 'a') + R"(","state":"hidden"})"), 204);
    // The name decodes to an x in angle brackets, so the stream address is held to naming rules as
    // well.
    auto res = client().Get("/api/events?view=%3Cx%3E", bearer());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    // Guarded like every other request.
    auto anonymous = client().Post("/api/view", {{"Host", own_host_}},
                                   R"({"view":"a","state":"gone"})", "application/json");
    ASSERT_TRUE(anonymous);
    // The body is well formed, so the refusal comes from the absent credentials alone.
    EXPECT_EQ(anonymous->status, 401);
}

TEST_F(ConsoleTest, EventStreamIsGuardedToo) {
    // Refused before any stream begins, so the call returns at once instead of reading on.
    auto res = client().Get("/api/events", {{"Host", own_host_}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
}

TEST(ConsoleStart, FailsOnATakenPortAndWithoutAPage) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    fs::create_directories(tmp.path() / "page");
    NoHost host;
    Console first;
    Application app(first.events(), host);
    ConsoleSettings settings;
    settings.page_dir = tmp.path() / "page";
    // The folder exists but has no index.html, and the error has to name that file.
    auto no_page = first.start(app, settings);
    ASSERT_FALSE(no_page);
    EXPECT_NE(no_page.error().find("index.html"), std::string::npos);

    std::ofstream(tmp.path() / "page" / "index.html") << "x";
    // The same console starts now, so a failed start must leave nothing behind that blocks a later
    // one.
    ASSERT_TRUE(first.start(app, settings));
    Console second;
    // Asks for the very port the first console holds. The second must fail and name it, not move
    // quietly to another.
    settings.port = first.port();
    auto taken = second.start(app, settings);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().find(std::to_string(first.port())), std::string::npos);
}

// A frameless window's caption buttons reach the host that owns the window, and only through
// the guarded console; a console whose host has no such window refuses them.
TEST(ConsoleWindow, HandsCaptionOperationsToTheHostOnly) {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    fs::create_directories(tmp.path() / "page");
    std::ofstream(tmp.path() / "page" / "index.html") << "x";
    NoHost host;
    std::mutex mutex;
    std::vector<std::string> seen;
    const auto start = [&](Console& console, Application& app, bool framed_by_page) {
        ConsoleSettings settings;
        settings.page_dir = tmp.path() / "page";
        settings.os_type = "linux";
        if (framed_by_page)
            settings.window_op = [&](const std::string& op) {
                std::lock_guard lock(mutex);
                seen.push_back(op);
            };
        ASSERT_TRUE(console.start(app, settings));
    };
    Console frameless;
    Application app(frameless.events(), host);
    start(frameless, app, true);
    Console framed;
    Application other(framed.events(), host);
    start(framed, other, false);

    const auto post = [](Console& console, const std::string& body, httplib::Headers headers) {
        httplib::Client c("127.0.0.1", console.port());
        headers.emplace("Host", "127.0.0.1:" + std::to_string(console.port()));
        auto res = c.Post("/api/window", headers, body, "application/json");
        return res ? res->status : -1;
    };
    const httplib::Headers key = {{"Authorization", "Bearer " + frameless.secret()}};
    struct Case {
        std::string body;
        httplib::Headers headers;
        int status;
    };
    const std::vector<Case> cases = {
        {R"({"op":"minimize"})", key, 204},
        {R"({"op":"toggleMaximize"})", key, 204},
        {R"({"op":"startDrag"})", key, 204},
        {R"({"op":"close"})", key, 204},
        {R"({"op":"openUrl"})", key, 400},
        {R"({"op":1})", key, 400},
        {R"(not json)", key, 400},
        {R"({"op":"close"})", {}, 401},
        {R"({"op":"close"})",
         {{"Cookie", "tovra_console=" + frameless.secret()}, {"Origin", "http://127.0.0.1:9"}},
         403},
        {R"({"op":"close"})", {{"Cookie", "tovra_console=" + frameless.secret()}}, 401},
    };
    for (const auto& c : cases) EXPECT_EQ(post(frameless, c.body, c.headers), c.status) << c.body;
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen,
                  (std::vector<std::string>{"minimize", "toggleMaximize", "startDrag", "close"}));
    }
    EXPECT_EQ(post(framed, R"({"op":"close"})", {{"Authorization", "Bearer " + framed.secret()}}),
              404);

    // The page learns from the greeting whether it draws the frame.
    const auto frame_of = [](Console& console) {
        httplib::Client c("127.0.0.1", console.port());
        auto res = c.Get("/api/console", {{"Authorization", "Bearer " + console.secret()},
                                          {"Host", "127.0.0.1:" + std::to_string(console.port())}});
        return res ? json::parse(res->body).value("frame", "") : "";
    };
    EXPECT_EQ(frame_of(frameless), "page");
    EXPECT_EQ(frame_of(framed), "browser");
}

// Announcement images may come from the operator's origin, never from another port here.
TEST(ConsolePolicy, AllowsNoImageFromThisMachine) {
    const std::vector<std::string> loopback = {
        "http://127.0.0.1:18620", "http://127.1.2.3", "http://localhost:80",
        "http://LOCALHOST:9",     "http://[::1]:80",  "http://0.0.0.0:8080",
        "http://a.localhost:1",
    };
    for (const auto& origin : loopback) {
        const std::string csp = console_content_policy({origin});
        EXPECT_NE(csp.find("img-src 'self' data:;"), std::string::npos) << origin << ": " << csp;
    }
    const std::string csp =
        console_content_policy({"https://cdn.example.com", "http://127.0.0.1:9"});
    EXPECT_NE(csp.find("img-src 'self' data: https://cdn.example.com;"), std::string::npos) << csp;
}

TEST(ConsoleSecret, ComparesWholeStrings) {
    EXPECT_TRUE(equal_in_constant_time("abcd", "abcd"));
    EXPECT_FALSE(equal_in_constant_time("abcd", "abce"));
    // Strings of unequal length must differ even when one is the start of the other. A loop that
    // stopped at the shorter length would accept this pair and the empty one below.
    EXPECT_FALSE(equal_in_constant_time("abcd", "abc"));
    EXPECT_FALSE(equal_in_constant_time("", "a"));
}

}  // namespace
}  // namespace tovra
