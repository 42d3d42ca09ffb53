// The HTTP exchange itself: what goes on the wire, how replies are read, and the time-out, for
// both clients: the platform's (libcurl here) and the loopback one that frpc's admin API gets.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/http.hpp"
#include "platform/proxy_env.hpp"
#include "support/stub_server.hpp"

namespace tovra {
namespace {

using testing::IsolatedEnv;
using testing::StubServer;
using namespace std::chrono_literals;

// A request carrying a token header, as the operator's API sends one.
http::Request with_token(http::Method method, std::string url, std::string token,
                         std::optional<std::string> body = std::nullopt) {
    http::Request r{method, std::move(url), std::move(body)};
    // The value is passed on as given, which lets the tests hand the client an empty token or one
    // with a line break.
    r.headers.emplace_back("X-API-Token", std::move(token));
    return r;
}

// One client under test. The factory is a plain function pointer, so both clients must be made
// from the same Settings and return the same interface.
struct Backend {
    const char* name;
    Result<std::unique_ptr<http::Client>> (*make)(const http::Settings&);
};

// Each TEST_P on this fixture runs once per Backend, so an expectation written here has to hold
// for both clients.
class HttpExchange : public ::testing::TestWithParam<Backend> {
  protected:
    // The time-out applies to a single wait and the deadline to the whole exchange. With the
    // default deadline of zero a transfer may last longer than the time-out, which the steady body
    // below depends on.
    std::unique_ptr<http::Client> client(std::chrono::seconds timeout = 15s,
                                         std::chrono::seconds deadline = 0s) {
        auto c = GetParam().make(http::Settings{timeout, true, deadline});
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }
};

// The last argument turns the backend's name into the test's suffix, so a failure shows which
// client it came from. GoogleTest needs these names to be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Clients, HttpExchange,
                         ::testing::Values(Backend{"platform", &http::make_client},
                                           Backend{"loopback", &http::make_loopback_client}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_P(HttpExchange, SendsTokenContentTypeAndNoUserAgent) {
    IsolatedEnv env;
    StubServer stub(StubServer::reply(200, "{}"));
    auto c = client();
    // The token holds a space and a tab to show that blanks inside a header value arrive
    // unchanged.
    auto post = http::exchange_text(
        *c, with_token(http::Method::Post, stub.base() + "/p", "tok en\t1", R"({"a":1})"));
    ASSERT_EQ(post.kind, http::TextOutcome::Kind::Reply) << post.cause;
    auto get_request = with_token(http::Method::Get, stub.base() + "/g", "t");
    // The password contains a colon on purpose. Only the first colon separates user from password,
    // so "admin:p:w" is encoded whole and gives the YWRtaW46cDp3 expected below.
    get_request.basic_auth = http::BasicAuth{"admin", "p:w"};
    auto get = http::exchange_text(*client(), get_request);
    ASSERT_EQ(get.kind, http::TextOutcome::Kind::Reply) << get.cause;

    auto seen = stub.seen();
    // This has to be an ASSERT, because the lines below index both requests, in the order they
    // were sent.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    EXPECT_EQ(seen[0].header("X-API-Token"), "tok en\t1");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].method, "GET");
    // The GET has no body, so it must not announce a content type.
    EXPECT_EQ(seen[1].headers.count("Content-Type"), 0u);
    EXPECT_EQ(seen[1].header("Authorization"), "Basic YWRtaW46cDp3");
    for (const auto& r : seen) {
        EXPECT_EQ(r.headers.count("User-Agent"), 0u);
        EXPECT_EQ(r.header("Accept"), "*/*");
    }
}

TEST_P(HttpExchange, AnEmptyHeaderValueIsStillSent) {
    IsolatedEnv env;
    // The raw head is searched because the exact bytes matter: the name, a colon and the end of
    // the line. libcurl reads a custom header written as "Name:" with nothing after it as an order
    // to drop that header, so an empty value needs separate handling.
    testing::RawPeer peer;
    auto out = http::exchange_text(*client(), with_token(http::Method::Get, peer.base() + "/", ""));
    ASSERT_EQ(out.kind, http::TextOutcome::Kind::Reply) << out.cause;
    EXPECT_NE(peer.head().find("\r\nX-API-Token:\r\n"), std::string::npos) << peer.head();
}

TEST_P(HttpExchange, AHeaderValueWithALineBreakIsRefusedBeforeSending) {
    IsolatedEnv env;
    StubServer stub(StubServer::reply(200, "{}"));
    // Sent as it stands, this value would end its own line and add X-Injected as a second header.
    // The empty list of seen requests shows that the refusal comes before anything reaches the
    // server.
    auto out = http::exchange_text(
        *client(), with_token(http::Method::Get, stub.base() + "/", "a\r\nX-Injected: 1"));
    EXPECT_EQ(out.kind, http::TextOutcome::Kind::NoReply);
    EXPECT_FALSE(out.cause.empty());
    EXPECT_TRUE(stub.seen().empty());
}

struct DecodeCase {
    const char* label;
    const char* content_type;
    std::string bytes;
    std::string expected;
};

TEST_P(HttpExchange, BodyIsDecodedByTheCharsetOfItsContentType) {
    // In GBK each of these characters takes two bytes: D6 D0 is 中 and CE C4 is 文. The byte FF
    // cannot occur in UTF-8 and becomes the three bytes EF BF BD. Those literals are split because
    // a hex escape swallows every hex digit after it, so "\xFFb" would take in the b.
    const DecodeCase cases[] = {
        {"gbk", "text/plain; charset=GBK", "\xD6\xD0\xCE\xC4", "中文"},
        {"quoted, upper-case parameter", "text/plain; CHARSET=\"gbk\"", "\xD6\xD0", "中"},
        {"no charset: UTF-8", "application/json", "\xE4\xB8\xAD", "中"},
        {"malformed UTF-8 becomes U+FFFD", "text/plain",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"latin-1", "text/plain;charset=iso-8859-1", "caf\xE9", "café"},
    };
    IsolatedEnv env;
    for (const auto& tc : cases) {
        StubServer stub(StubServer::reply(200, tc.bytes, tc.content_type));
        auto out = http::exchange_text(*client(), {http::Method::Get, stub.base() + "/"});
        ASSERT_EQ(out.kind, http::TextOutcome::Kind::Reply) << tc.label << ": " << out.cause;
        EXPECT_EQ(out.text, tc.expected) << tc.label;
    }
}

TEST(HttpText, StatusTextUsesStandardPhrasesOrUnknown) {
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(201), "201 Created");
    EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
    // A code without a standard phrase keeps its number and gets a fixed placeholder, whichever
    // class it belongs to.
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(http::status_text(299), "299 <unknown status code>");
}

TEST_P(HttpExchange, LargeBodyArrivesWholeInBoundedPieces) {
    IsolatedEnv env;
    std::string big(300000, '\0');
    // The pattern repeats every 251 bytes, a prime, so it does not line up with buffers sized in
    // powers of two, and a lost, doubled or swapped piece changes the result. It also includes
    // zero bytes, which would expose any handling of the body as a C string.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    StubServer stub(StubServer::reply(200, big, "application/octet-stream"));
    std::string got;
    std::size_t largest = 0;
    http::ReplyHandlers h;
    h.on_head = [](const http::ReplyHead& head) { return head.status == 200; };
    h.on_piece = [&](std::string_view piece) {
        largest = std::max(largest, piece.size());
        got.append(piece);
        return true;
    };
    // perform is called directly, as the size of each single piece has to be seen and
    // exchange_text hands over only the finished text.
    auto out = client()->perform({http::Method::Get, stub.base() + "/"}, h);
    ASSERT_EQ(out.kind, http::Outcome::Kind::Complete) << out.cause;
    EXPECT_EQ(got, big);
    EXPECT_LE(largest, http::kMaxPiece);
}

// The time-out bounds each read of the body, not the whole transfer: a slow but steady body
// completes, a body that stalls fails as a body failure (the head had arrived).
TEST_P(HttpExchange, TimeOutBoundsEachBodyReadNotTheWholeTransfer) {
    IsolatedEnv env;
    // Builds a handler that sends the given number of one-byte pieces and sleeps before each.
    // Values are captured by copy because the handler runs after this call has returned.
    auto trickle = [](std::chrono::milliseconds gap, int pieces) {
        return [=](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain",
                                             [=](std::size_t offset, httplib::DataSink& sink) {
                                                 // Each piece is one byte, so the offset equals the
                                                 // number of pieces already sent. With 4 pieces,
                                                 // offsets 0 to 3 sleep and write, and offset 4 ends
                                                 // the body.
                                                 if (offset >= static_cast<std::size_t>(pieces)) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 std::this_thread::sleep_for(gap);
                                                 return sink.write("x", 1);
                                             });
        };
    };
    {
        StubServer steady(trickle(600ms, 4));  // 2.4 s in all, never 1 s without data
        auto out = http::exchange_text(*client(1s), {http::Method::Get, steady.base()});
        ASSERT_EQ(out.kind, http::TextOutcome::Kind::Reply) << out.cause;
        EXPECT_EQ(out.text, "xxxx");
    }
    {
        // The only piece comes after 2.5 s, well past the 1 s time-out, and the cause must name
        // that limit.
        StubServer stalled(trickle(2500ms, 1));
        auto out = http::exchange_text(*client(1s), {http::Method::Get, stalled.base()});
        EXPECT_EQ(out.kind, http::TextOutcome::Kind::BodyFailed);
        EXPECT_NE(out.cause.find("1 seconds"), std::string::npos) << out.cause;
    }
}

// A server that keeps each read alive with a byte now and then is still cut off at the deadline.
TEST_P(HttpExchange, DeadlineBoundsATrickledReply) {
    IsolatedEnv env;
    StubServer trickle([](const httplib::Request&, httplib::Response& res) {
        // The provider never calls done, so the body has no end. Its gaps of 300 ms stay below the
        // 1 s time-out, which leaves the 2 s deadline as the only limit that can stop it.
        res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(300ms);
            return sink.write("x", 1);
        });
    });
    const auto start = std::chrono::steady_clock::now();
    auto out = http::exchange_text(*client(1s, 2s), {http::Method::Get, trickle.base()});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.kind, http::TextOutcome::Kind::BodyFailed);
    EXPECT_EQ(out.cause, "no complete reply within 2 seconds");
    // Twice the deadline, which leaves room for a slow machine yet still catches a client that
    // goes on reading.
    EXPECT_LT(took, 4s);
}

TEST_P(HttpExchange, UrlsThatDoNotParseFailWithoutSending) {
    IsolatedEnv env;
    // In turn: nothing at all, a path without a host, a host without a scheme, a leading space,
    // and a scheme other than HTTP.
    for (const char* url : {"", "/api/v1/ports/allocate", "127.0.0.1:1/x", " http://127.0.0.1/",
                            "ftp://127.0.0.1/x"}) {
        auto out = http::exchange_text(*client(), {http::Method::Get, url});
        EXPECT_EQ(out.kind, http::TextOutcome::Kind::NoReply) << url;
        EXPECT_FALSE(out.cause.empty()) << url;
    }
}

// libcurl, and the TLS and protocol libraries it brings, are in the process only while a client
// exists: the desktop host idles in the tray for hours between the platform's calls.
TEST(HttpLibrary, LibcurlIsLoadedOnlyWhileAClientLives) {
    // On Linux /proc/self/maps lists the files mapped into the process, so a loaded shared library
    // shows up by its path. The match stops after ".so" to accept any version suffix.
    auto loaded = [] {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.find("/libcurl.so") != std::string::npos) return true;
        return false;
    };
    IsolatedEnv env;
    StubServer stub(StubServer::reply(200, "{}"));
    // This holds only if the test program is not itself linked against libcurl and no earlier test
    // has left a client alive.
    EXPECT_FALSE(loaded());
    // Two clients show that the library stays while one of them is left. The second round shows
    // that it can be loaded again after it has been dropped.
    for (int round = 0; round < 2; ++round) {
        auto first = http::make_client(http::Settings{});
        auto second = http::make_client(http::Settings{});
        ASSERT_TRUE(first && second);
        EXPECT_TRUE(loaded());
        // This is the unique_ptr's reset, reached through the Result, so it destroys the first
        // client. The second must still complete a request afterwards.
        first->reset();
        auto out = http::exchange_text(**second, {http::Method::Get, stub.base() + "/"});
        EXPECT_EQ(out.kind, http::TextOutcome::Kind::Reply) << out.cause;
        second->reset();
        EXPECT_FALSE(loaded()) << "round " << round;
    }
}

// What the loopback client refuses to reach, and a port nobody listens on.
TEST(LoopbackHttp, ReachesOnlyAPortOnThisMachine) {
    IsolatedEnv env;
    auto c = http::make_loopback_client(http::Settings{2s, true});
    ASSERT_TRUE(c) << c.error();
    for (const char* url :
         {"http://localhost:80/", "https://127.0.0.1:443/", "http://127.0.0.1/",
          "http://127.0.0.1:0/", "http://127.0.0.1:65536/", "http://127.0.0.1:80/a b",
          "http://127.0.0.1:80x", "http://127.0.0.1:80/a\r\nX-Injected: 1"}) {
        auto out = http::exchange_text(**c, {http::Method::Get, url});
        EXPECT_EQ(out.kind, http::TextOutcome::Kind::NoReply) << url;
        EXPECT_NE(out.cause.find("invalid URL"), std::string::npos) << url << ": " << out.cause;
    }
    // This URL is well formed, so the attempt gets as far as connecting and must fail with a
    // different cause from the rows above.
    const std::uint16_t closed = testing::closed_port();
    auto out = http::exchange_text(
        **c, {http::Method::Get, "http://127.0.0.1:" + std::to_string(closed) + "/api/status"});
    EXPECT_EQ(out.kind, http::TextOutcome::Kind::NoReply);
    EXPECT_NE(out.cause.find("cannot connect to 127.0.0.1:"), std::string::npos) << out.cause;
}

struct ProxyEnvCase {
    const char* label;
    std::vector<std::pair<const char*, const char*>> vars;
    const char* scheme;
    const char* proxy;
    const char* no_proxy;
};

TEST(ProxyEnvironment, PicksTheVariableForTheScheme) {
    const ProxyEnvCase cases[] = {
        {"upper-case HTTP_PROXY counts",
         {{"HTTP_PROXY", "http://127.0.0.1:1"}},
         "http",
         "http://127.0.0.1:1",
         ""},
        {"lower case wins",
         {{"HTTP_PROXY", "http://u:1"}, {"http_proxy", "http://l:1"}},
         "http",
         "http://l:1",
         ""},
        {"https uses HTTPS_PROXY",
         {{"HTTP_PROXY", "http://h:1"}, {"HTTPS_PROXY", "http://s:1"}},
         "https",
         "http://s:1",
         ""},
        {"ALL_PROXY as fallback", {{"ALL_PROXY", "http://a:1"}}, "https", "http://a:1", ""},
        {"empty counts as unset",
         {{"http_proxy", ""}, {"HTTP_PROXY", "http://u:1"}},
         "http",
         "http://u:1",
         ""},
        {"NO_PROXY passed on",
         {{"all_proxy", "http://a:1"}, {"NO_PROXY", "127.0.0.1,.lan"}},
         "http",
         "http://a:1",
         "127.0.0.1,.lan"},
        {"nothing set", {}, "http", "", ""},
    };
    for (const auto& tc : cases) {
        IsolatedEnv env;
        // The vector keeps each variable set until the row ends. It is declared after the isolated
        // environment and so destroyed before it, which undoes the row's variables first and lets
        // the next row start afresh.
        std::vector<std::unique_ptr<testing::ScopedEnv>> set;
        for (auto [name, value] : tc.vars)
            set.push_back(std::make_unique<testing::ScopedEnv>(name, value));
        auto choice = http::proxy_from_environment(tc.scheme);
        EXPECT_EQ(choice.proxy, tc.proxy) << tc.label;
        EXPECT_EQ(choice.no_proxy, tc.no_proxy) << tc.label;
    }
}

}  // namespace
}  // namespace tovra
