// The WinHTTP client keeps the platform client's contract.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "peer.hpp"
#include "platform/http.hpp"
#include "win_env.hpp"

namespace tovra {
namespace {

using testing::WinPeer;

// What one exchange delivered, gathered from the handlers and from the return value of perform().
struct Collected {
    http::Outcome outcome;
    http::ReplyHead head;
    // The size of each on_piece call in order; body holds the same pieces joined.
    std::vector<std::size_t> pieces;
    std::string body;
};

// Makes a client for the settings, performs one request and returns everything it reported. The
// handlers write into the local result by reference, which works because perform() has finished
// with them when it returns. The check on the client is an EXPECT because gtest's ASSERT macros
// need a function that returns void.
Collected run(const http::Settings& settings, const http::Request& request) {
    Collected c;
    auto client = http::make_client(settings);
    EXPECT_TRUE(client.ok());
    http::ReplyHandlers handlers;
    handlers.on_head = [&](const http::ReplyHead& h) {
        c.head = h;
        return true;
    };
    handlers.on_piece = [&](std::string_view piece) {
        c.pieces.push_back(piece.size());
        c.body.append(piece);
        return true;
    };
    c.outcome = (*client)->perform(request, handlers);
    return c;
}

// Leaves the method at its default, which the proxy test below sees as GET on the wire. The token
// header is added even when the token is empty.
http::Request get(const std::string& url, std::string token = "tok") {
    http::Request r;
    r.url = url;
    r.headers.emplace_back("X-API-Token", std::move(token));
    return r;
}

// The request sets a JSON body and no content type, so the Content-Type line found below is the
// client's own work, as is Accept.
TEST(WinHttp, SendsTheTokenAndAcceptButNoUserAgent) {
    WinPeer peer(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    http::Request r = get(peer.base() + "/api/v1/x?y=1");
    r.method = http::Method::Post;
    r.json_body = R"({"a":1})";
    Collected c = run({}, r);
    ASSERT_EQ(c.outcome.kind, http::Outcome::Kind::Complete) << c.outcome.cause;
    EXPECT_EQ(c.head.status, 200);
    EXPECT_EQ(c.head.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(c.body, "{}");
    // The peer sends its reply after it has stored the request head, so after a complete exchange
    // the head no longer changes.
    const std::string& head = peer.head();
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // searches below begin with a line break so that they match whole header names.
    EXPECT_EQ(head.rfind("POST /api/v1/x?y=1 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nX-API-Token: tok\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
}

// The search stops at the colon, so it accepts the header with or without a space after it.
TEST(WinHttp, EmptyTokenIsSentAsAnEmptyHeader) {
    WinPeer peer("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    Collected c = run({}, get(peer.base() + "/", ""));
    ASSERT_EQ(c.outcome.kind, http::Outcome::Kind::Complete) << c.outcome.cause;
    EXPECT_NE(peer.head().find("\r\nX-API-Token:"), std::string::npos) << peer.head();
}

// A client that followed Location would go on to port 1 and would not end with status 302.
TEST(WinHttp, RedirectIsTheAnswerNotFollowed) {
    WinPeer peer(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n");
    Collected c = run({}, get(peer.base() + "/"));
    ASSERT_EQ(c.outcome.kind, http::Outcome::Kind::Complete) << c.outcome.cause;
    EXPECT_EQ(c.head.status, 302);
}

// Ten bytes are announced, four are sent and the connection is closed. The head did arrive, so the
// failure counts as one of the body and not as a missing reply.
TEST(WinHttp, BodyShorterThanItsLengthIsAnError) {
    WinPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabcd");
    Collected c = run({}, get(peer.base() + "/"));
    EXPECT_EQ(c.outcome.kind, http::Outcome::Kind::BodyFailed);
    EXPECT_FALSE(c.outcome.cause.empty());
}

TEST(WinHttp, LargeBodyArrivesInBoundedPieces) {
    // The length is written out again in the header below, so both must be changed together. It
    // also has to stay above http::kMaxPiece for the check on more than one piece to make sense.
    const std::string body(300000, 'x');
    WinPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n" + body);
    Collected c = run({}, get(peer.base() + "/"));
    ASSERT_EQ(c.outcome.kind, http::Outcome::Kind::Complete) << c.outcome.cause;
    EXPECT_EQ(c.body.size(), body.size());
    // Progress can only be reported as pieces arrive: more than one, none over the bound.
    EXPECT_GT(c.pieces.size(), 1u);
    for (std::size_t n : c.pieces) EXPECT_LE(n, http::kMaxPiece);
}

// With an empty reply and close_after false the peer reads the request, says nothing and keeps the
// connection open, so just the client's own time-out can end the exchange.
TEST(WinHttp, SilentPeerTimesOutWithoutReply) {
    WinPeer peer("", /*close_after=*/false);
    http::Settings s;
    // The expected cause below names this number of seconds.
    s.timeout = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    Collected c = run(s, get(peer.base() + "/"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.outcome.kind, http::Outcome::Kind::NoReply);
    EXPECT_EQ(c.outcome.cause, "no reply received within 2 seconds");
    // A loose bound, there to tell a time-out from a hang on a slow machine.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// A peer that keeps each read alive with a byte now and then is still cut off at the deadline,
// as the libcurl client does.
TEST(WinHttp, DeadlineBoundsATrickledReply) {
    // A byte every 300 ms stays well within the 1 second timeout, so that limit never fires. About
    // six bytes arrive before the 2 second deadline, while the announced 100000 would take more
    // than eight hours.
    WinPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n",
                 /*close_after=*/false, std::chrono::milliseconds(300));
    http::Settings s;
    s.timeout = std::chrono::seconds(1);
    s.deadline = std::chrono::seconds(2);
    const auto start = std::chrono::steady_clock::now();
    Collected c = run(s, get(peer.base() + "/"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.outcome.kind, http::Outcome::Kind::BodyFailed);
    EXPECT_EQ(c.outcome.cause, "no complete reply within 2 seconds");
    EXPECT_FALSE(c.body.empty()) << "the trickle did arrive";
    EXPECT_LT(took, std::chrono::seconds(5));
}

// Makes its client directly because run() installs no cancelled handler. on_head is left unset as
// well, so the client has to cope with a handler that is missing.
TEST(WinHttp, CalledOffExchangeStops) {
    WinPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n",
                 /*close_after=*/false, std::chrono::milliseconds(100));
    auto client = http::make_client({});
    ASSERT_TRUE(client.ok());
    std::size_t pieces = 0;
    http::ReplyHandlers handlers;
    // True on every call, so the stop can come only from the cancelled handler.
    handlers.on_piece = [&](std::string_view) { return ++pieces > 0; };
    // Turns true with the second piece. The count of exactly 2 below shows that no further piece
    // is delivered after that.
    handlers.cancelled = [&] { return pieces >= 2; };
    http::Outcome out = (*client)->perform(get(peer.base() + "/"), handlers);
    EXPECT_EQ(out.kind, http::Outcome::Kind::Stopped);
    EXPECT_EQ(pieces, 2u);
}

// In turn an empty URL, a path alone, an address without a scheme and a host with a space in it.
// No peer is started, and each must come back as NoReply.
TEST(WinHttp, UnparsableOrEmptyUrlFailsBeforeSending) {
    for (const char* url : {"", "/api/v1/ports/allocate", "127.0.0.1:1/x", "http://a b/"}) {
        Collected c = run({}, get(url));
        EXPECT_EQ(c.outcome.kind, http::Outcome::Kind::NoReply) << url;
    }
}

// The bodies tell who answered. The proxy peer accepts a single connection, so if the bypassed
// request had reached it, the second request would get no answer.
TEST(WinHttp, ProxyFromTheEnvironmentOnlyWhenNotBypassed) {
    WinPeer proxy("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
    testing::WinEnv http_proxy("HTTP_PROXY", proxy.base());
    testing::WinEnv no_proxy("NO_PROXY", std::nullopt);
    {
        WinPeer direct("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndirect");
        http::Settings s;
        s.bypass_proxy = true;
        Collected c = run(s, get(direct.base() + "/x"));
        EXPECT_EQ(c.body, "direct");
    }
    http::Settings s;
    s.bypass_proxy = false;
    // The target is never contacted: the proxy answers for it.
    Collected c = run(s, get("http://127.0.0.1:9/x"));
    ASSERT_EQ(c.outcome.kind, http::Outcome::Kind::Complete) << c.outcome.cause;
    EXPECT_EQ(c.body, "proxy");
    // Windows writes the absolute URL in the request line, Wine the path alone; both name the
    // target in Host.
    EXPECT_EQ(proxy.head().rfind("GET ", 0), 0u) << proxy.head();
    EXPECT_NE(proxy.head().find("/x HTTP/1.1\r\n"), std::string::npos) << proxy.head();
    EXPECT_NE(proxy.head().find("\r\nHost: 127.0.0.1:9\r\n"), std::string::npos) << proxy.head();
}

// The admin API's client reaches 127.0.0.1 alone, directly, whatever the proxy variables say.
TEST(WinHttp, LoopbackClientReachesOnlyAPortOnThisMachine) {
    // Never contacted in this test. Its destructor closes the listening socket, which ends the
    // accept its thread is waiting in.
    WinPeer proxy("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nproxy");
    testing::WinEnv http_proxy("HTTP_PROXY", proxy.base());
    testing::WinEnv no_proxy("NO_PROXY", std::nullopt);
    http::Settings s;
    // Asks for the proxy on purpose: the loopback client has to go direct in spite of this
    // setting.
    s.bypass_proxy = false;
    auto client = http::make_loopback_client(s);
    ASSERT_TRUE(client.ok()) << client.error();
    // Each URL breaks one rule: a host name instead of the address, https, no port, another
    // machine, and a space in the path.
    for (const char* url : {"http://localhost:9/x", "https://127.0.0.1:9/x", "http://127.0.0.1/x",
                            "http://10.0.0.1:9/x", "http://127.0.0.1:9/a b"}) {
        http::Outcome out = (*client)->perform(get(url), {});
        EXPECT_EQ(out.kind, http::Outcome::Kind::NoReply) << url;
        EXPECT_NE(out.cause.find("invalid URL"), std::string::npos) << url << ": " << out.cause;
    }
    // The same client is used again after the refusals and must still work.
    WinPeer direct("HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndirect");
    std::string body;
    http::ReplyHandlers handlers;
    handlers.on_piece = [&](std::string_view piece) {
        body.append(piece);
        return true;
    };
    http::Outcome out = (*client)->perform(get(direct.base() + "/x"), handlers);
    ASSERT_EQ(out.kind, http::Outcome::Kind::Complete) << out.cause;
    EXPECT_EQ(body, "direct");
}

}  // namespace
}  // namespace tovra
