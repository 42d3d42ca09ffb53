#pragma once
// The real frpc and frps of the pinned frp release (built into <source>/build/frp/bin by
// scripts/install-frp.sh), a loopback frps run from a small frps.toml of the test's own, and a
// fixture that runs the engine with the real frpc against it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/events.hpp"
#include "config/client_config.hpp"
#include "frpc/engine.hpp"
#include "frpc/helpers.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

namespace tovra::testing {

inline std::filesystem::path frp_bin_dir() {
    if (const char* dir = std::getenv("TOVRA_FRP_BIN_DIR")) return dir;
    if (const char* src = std::getenv("TOVRA_SOURCE_DIR"))
        return std::filesystem::path(src) / "build" / "frp" / "bin";
#ifdef TOVRA_FRP_BIN_DIR_DEFAULT
    return TOVRA_FRP_BIN_DIR_DEFAULT;
#else
    return {};
#endif
}

inline bool have_real_frp() {
    const auto dir = frp_bin_dir();
    return !dir.empty() && std::filesystem::exists(dir / "frpc") &&
           std::filesystem::exists(dir / "frps");
}

#define TOVRA_REQUIRE_REAL_FRP()                                                          \
    do {                                                                                  \
        if (!::tovra::testing::have_real_frp())                                           \
            TOVRA_MISSING_PREREQUISITE("the real frpc/frps are not in '"                  \
                                       << ::tovra::testing::frp_bin_dir().string()        \
                                       << "' (bash scripts/install-frp.sh builds them)"); \
    } while (0)

inline bool port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// frps on 127.0.0.1 with its own token; public ports bind to loopback only. Its log goes to a
// file beside its configuration.
class RealFrps {
  public:
    RealFrps(std::filesystem::path dir, std::string token)
        : dir_(std::move(dir)), token_(std::move(token)), port_(closed_port()) {}
    ~RealFrps() { stop(); }
    RealFrps(const RealFrps&) = delete;
    RealFrps& operator=(const RealFrps&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }

    bool start() {
        std::filesystem::create_directories(dir_);
        const auto toml = dir_ / "frps.toml";
        std::ofstream(toml) << "bindAddr = \"127.0.0.1\"\nbindPort = " << port_
                            << "\nproxyBindAddr = \"127.0.0.1\"\nauth.token = \"" << token_
                            << "\"\n";
        auto started = platform::start_process(
            {"/bin/sh",
             {"-c", "exec \"$0\" -c \"$1\" >>\"$2\" 2>&1", (frp_bin_dir() / "frps").string(),
              toml.string(), (dir_ / "frps.log").string()},
             dir_,
             {}});
        if (!started) return false;
        process_.emplace(std::move(started->process));
        return wait_until([this] { return port_accepts(port_); }, std::chrono::seconds(20));
    }

    void stop() {
        if (!process_) return;
        (void)process_->kill();
        (void)process_->wait();
        process_.reset();
    }

  private:
    std::filesystem::path dir_;
    std::string token_;
    std::uint16_t port_;
    std::optional<platform::Process> process_;
};

// One GET on loopback, with basic credentials when given: the status code, or 0 without a reply.
struct GetReply {
    std::uint16_t status = 0;
    std::string body;
};
inline GetReply loopback_get(std::uint16_t port, const std::string& path,
                             std::optional<http::BasicAuth> auth = std::nullopt) {
    auto client = http::make_client({std::chrono::seconds(5), true});
    if (!client) return {};
    http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.basic_auth = std::move(auth);
    auto reply = http::exchange_text(**client, request);
    if (reply.kind != http::TextOutcome::Kind::Reply) return {};
    return {reply.status, reply.text};
}

// A loopback TCP service that answers every connection by echoing what it reads.
class EchoServer {
  public:
    EchoServer() {
        fd_ = listen_loopback(0, 16, port_);
        std::thread([fd = fd_] {
            while (true) {
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::thread([c] {
                    char buf[4096];
                    ssize_t n;
                    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
                        if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
                    ::close(c);
                }).detach();
            }
        }).detach();
    }
    ~EchoServer() { ::shutdown(fd_, SHUT_RDWR); }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A connected loopback TCP client; -1 when the connection failed.
inline int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the text and reads the same number of bytes back.
inline std::string echo_through(int fd, const std::string& text) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return {};
    std::string got;
    char buf[4096];
    while (got.size() < text.size()) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// The engine with the real frpc against a loopback frps of its own, every tunnel in front of a
// loopback echo service, and a data folder of the test's own. SetUp fills config_ with what this
// frps needs and no tunnels; a fixture that adds to SetUp returns early while engine_ is unset
// (the test was skipped or frps did not start).
template <class Sink = NullEventSink>
class RealFrpEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TOVRA_REQUIRE_REAL_FRP();
        ASSERT_TRUE(frps_.start()) << read_text(frps_log_file());
        config_.server_addr = "127.0.0.1";
        config_.server_port = frps_.port();
        config_.token = frps_.token();
        // Never frpc's usual admin port: another frpc on the machine may hold it.
        config_.web_port = closed_port();
        config_.proxies.clear();
        EngineHooks hooks;
        hooks.find_executable = [this] { return find_frpc(); };
        engine_ = std::make_shared<FrpcEngine>(sink_, std::move(hooks));
    }
    void TearDown() override {
        if (!engine_) return;
        engine_->stop();
        engine_->close_events();
    }

    // Where the engine looks for frpc; a fixture overrides it to make frpc go missing.
    virtual Result<std::filesystem::path> find_frpc() { return frp_bin_dir() / "frpc"; }

    ProxyRule tunnel(std::string name, std::uint16_t remote_port, bool enabled = true) const {
        return tcp_tunnel(std::move(name), echo_.port(), remote_port, enabled);
    }
    std::filesystem::path frps_log_file() const { return work_.path() / "frps" / "frps.log"; }
    std::filesystem::path data_dir() const { return data_.path() / "com.molvek.tovra"; }

    TempDir data_;
    TempDir work_;
    ScopedEnv xdg_{"TOVRA_DATA_HOME", data_.path().string()};
    RealFrps frps_{work_.path() / "frps", "s3cret"};
    EchoServer echo_;
    Sink sink_;
    ClientConfig config_ = default_config();
    std::shared_ptr<FrpcEngine> engine_;
};

}  // namespace tovra::testing
