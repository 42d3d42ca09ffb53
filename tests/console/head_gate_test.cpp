#include "app/console/head_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "console/raw_peer.hpp"
#include "support/wait.hpp"

namespace tovra {
namespace {

using testing::RawPeer;

TEST(ScanHead, BoundsEveryPartOfAHeadBeforeItEnds) {
    GateLimits limits;
    limits.max_line = 16;
    limits.max_headers = 3;
    limits.max_head = 64;
    using Kind = HeadScan::Kind;
    struct Case {
        const char* what;
        std::string bytes;
        Kind kind;
        int status;
    };
    const std::vector<Case> cases = {
        {"complete", "GET / HTTP/1.1\r\nHost: a\r\n\r\nBODY", Kind::Complete, 0},
        {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n", Kind::Complete, 0},
        {"empty lines first", "\r\nGET / HTTP/1.1\r\n\r\n", Kind::Complete, 0},
        {"not yet ended", "GET / HTTP/1.1\r\nHost: a\r\n", Kind::Incomplete, 0},
        {"a line at its bound", std::string(16, 'A'), Kind::Incomplete, 0},
        {"a line with no end", std::string(17, 'A'), Kind::Refused, 431},
        {"a long header", "GET / HTTP/1.1\r\nX: " + std::string(14, 'b'), Kind::Refused, 431},
        {"too many headers", "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n", Kind::Refused,
         431},
        {"too many bytes", "GET / HTTP/1.1\r\na: 12345678901\r\nb: 12345678901\r\nc: 1234567890123",
         Kind::Refused, 431},
        {"a NUL", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), Kind::Refused, 400},
    };
    for (const auto& c : cases) {
        const HeadScan scan = scan_head(c.bytes, limits);
        EXPECT_EQ(scan.kind, c.kind) << c.what;
        EXPECT_EQ(scan.status, c.status) << c.what;
    }
    // Fed a byte at a time, a head scans as it does whole.
    const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    HeadScanState state;
    HeadScan scan;
    for (std::size_t n = 1; n <= head.size(); ++n)
        scan = scan_head(head.substr(0, n), limits, state);
    EXPECT_EQ(scan.kind, Kind::Complete);
    EXPECT_EQ(scan.size, head.size());
}

TEST(ReadHead, FindsMethodPathAndHeadersWithoutCase) {
    auto head = read_head("POST /api/invoke?x=1 HTTP/1.1\r\nhOsT:  127.0.0.1:5 \r\nX-A: b\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->method, "POST");
    EXPECT_EQ(head->path, "/api/invoke");
    EXPECT_EQ(head->header("Host"), "127.0.0.1:5");
    EXPECT_EQ(head->header("x-a"), "b");
    EXPECT_EQ(head->header("Cookie"), "");
    EXPECT_FALSE(read_head("garbage\r\n\r\n"));
}

// A gate on its own listener whose worker answers every head at once.
class GateTest : public ::testing::Test {
  protected:
    void start(GateLimits limits) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_, 16), 0);
        ASSERT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        gate_ = std::make_unique<HeadGate>(
            limits, [](const RequestHead&) { return Admission{}; },
            [](socket_t sock, std::string) {
                const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
                httplib::detail::send_socket(sock, ok.data(), ok.size(), 0);
                httplib::detail::close_socket(sock);
            });
        ASSERT_TRUE(gate_->start(listener_));
    }
    ~GateTest() override {
        if (gate_) gate_->stop();
        httplib::detail::close_socket(listener_);
    }
    std::string owner_asks() {
        RawPeer owner(port_);
        owner.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        return owner.read_all(std::chrono::seconds(5));
    }

    socket_t listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::unique_ptr<HeadGate> gate_;
};

TEST_F(GateTest, AHeadThatTakesTooLongIsAnsweredAndClosed) {
    GateLimits limits;
    limits.head_time = std::chrono::milliseconds(300);
    start(limits);
    RawPeer slow(port_);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\n"));
    RawPeer silent(port_);
    const std::string answer = slow.read_all(std::chrono::seconds(5));
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    // One that never sent a byte is closed without a word.
    EXPECT_TRUE(silent.closed_within(std::chrono::seconds(5)));
}

// The oldest waiting connection gives way to a new one: a flood of idle connections, from one
// peer or many, never keeps the owner's out.
TEST_F(GateTest, IdleConnectionsGiveWayToNewOnes) {
    GateLimits limits;
    limits.per_peer = 4;
    limits.total = 6;
    start(limits);
    std::vector<RawPeer> idle;
    for (int i = 0; i < 12; ++i) idle.emplace_back(port_);
    for (int i = 0; i < 3; ++i) {
        const std::string answer = owner_asks();
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
    }
    EXPECT_TRUE(idle.front().closed_within(std::chrono::seconds(5)));
    EXPECT_TRUE(testing::wait_until([&] { return gate_->counts().evicted >= 8; }));
    EXPECT_LE(gate_->counts().waiting, limits.per_peer);
}

}  // namespace
}  // namespace tovra
