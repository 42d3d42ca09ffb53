#pragma once
// A scripted HTTP peer on 127.0.0.1 (any free port) for the platform client's tests, plus the
// shared configuration and environment every test starts from.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/client_config.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace tovra::testing {

struct StubRequest {
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;

    // The header's value, or "<absent>".
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<absent>" : it->second;
    }
};

class StubServer {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit StubServer(Handler handler) : handler_(std::move(handler)) {
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mu_);
                seen_.push_back({req.method, req.target, req.headers, req.body});
            }
            handler_(req, res);
        };
        server_.Get(".*", record);
        server_.Post(".*", record);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~StubServer() {
        server_.stop();
        thread_.join();
    }
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<StubRequest> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

    // A handler answering every request with one status and body.
    static Handler reply(int status, std::string body,
                         std::string content_type = "application/json") {
        return [=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, content_type);
        };
    }

  private:
    Handler handler_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<StubRequest> seen_;
};

// A peer that takes one connection, keeps the raw request head and answers 200 with an empty
// body. For what the stub above cannot show: its parser drops headers with empty values.
class RawPeer {
  public:
    RawPeer() {
        fd_ = listen_loopback(0, 1, port_);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            while (head_.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head_.append(buf, static_cast<std::size_t>(n));
            }
            const char reply[] =
                "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(c, reply, sizeof reply - 1, 0);
            ::close(c);
        });
    }
    ~RawPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Valid once the exchange has ended.
    const std::string& head() const { return head_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string head_;
    std::thread thread_;
};

// A configuration for tests: one tunnel, a fixed client id, no proxy.
inline ClientConfig test_config(const std::string& api_base) {
    ClientConfig c = default_config();
    c.server_addr = "127.0.0.1";
    c.server_port = 7000;
    c.api_base = api_base;
    c.api_token = "test-token";
    c.client_id = "tovra-1700000000000";
    c.bypass_proxy = true;
    c.proxies = {default_proxy()};
    c.proxies[0].name = "web";
    c.proxies[0].local_port = 8080;
    return c;
}

// Points the data directory at a private folder and clears every proxy variable.
class IsolatedEnv {
  public:
    IsolatedEnv() : xdg_("TOVRA_DATA_HOME", dir_.path().string()) {}
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path config_file() const {
        return dir_.path() / "com.molvek.tovra" / "client-config.json";
    }

  private:
    TempDir dir_;
    ScopedEnv xdg_;
    ScopedEnv p1_{"http_proxy", std::nullopt}, p2_{"HTTP_PROXY", std::nullopt},
        p3_{"https_proxy", std::nullopt}, p4_{"HTTPS_PROXY", std::nullopt},
        p5_{"all_proxy", std::nullopt}, p6_{"ALL_PROXY", std::nullopt},
        p7_{"no_proxy", std::nullopt}, p8_{"NO_PROXY", std::nullopt};
};

}  // namespace tovra::testing
