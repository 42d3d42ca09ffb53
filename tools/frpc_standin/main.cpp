// frpc stand-in: accepts frpc's invocation (-c <frpc.toml>), logs in to serverAddr:serverPort over
// TCP, writes log lines in frpc's own format and forwards each tcp proxy's remotePort on 127.0.0.1
// to its local service, so tunnels really carry data in the demo and in end-to-end tests.
//
// It only ever connects to loopback addresses; anything else is refused like an unreachable
// server. Fault modes for tests, from the environment:
//   TOVRA_STANDIN_EXIT_AFTER=N    exit after writing N lines, with TOVRA_STANDIN_EXIT_CODE (1)
//   TOVRA_STANDIN_FLOOD=N         write N ordinary lines at once before logging in
//   TOVRA_STANDIN_FLOOD_RATE=N    once connected, keep writing N ordinary lines a second
//   TOVRA_STANDIN_BAD_BYTES=1     write one line that is not UTF-8 before logging in
//   TOVRA_STANDIN_SAY=text        write this text as one line, control bytes and all, before
//                                 logging in
//   TOVRA_STANDIN_IGNORE_TERM=1   ignore SIGTERM and SIGINT (only SIGKILL ends it)
//   TOVRA_STANDIN_ADMIN=1         answer frpc's admin API (GET /api/status) on webServer.addr and
//                                 webServer.port, behind the file's basic-auth user and password;
//                                 without it the stand-in stays silent there, as tests of a
//                                 status poll that never answers expect
//   TOVRA_STANDIN_VERSION=TEXT    the answer to -v (default: the pinned frp release's version)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "base/build_config.hpp"
#include "toml_subset.hpp"

namespace {

using tovra::standin::StandinConfig;
using tovra::standin::StandinProxy;

std::mutex out_mutex;
long long lines_written = 0;
long long exit_after = -1;
int exit_code = 1;
std::string run_id;

std::optional<long long> env_number(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 10);
    if (*end != '\0' || n < 0) return std::nullopt;
    return n;
}

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

std::string timestamp() {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t t = system_clock::to_time_t(now);
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03d", buf, static_cast<int>(ms));
    return out;
}

void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads any more; keep serving the tunnels
        done += static_cast<std::size_t>(n);
    }
}

// Every line goes through here so the exit-after-N fault counts all of them.
void raw_line(const std::string& bytes) {
    std::lock_guard lock(out_mutex);
    write_all(bytes + "\n");
    ++lines_written;
    if (exit_after >= 0 && lines_written >= exit_after) std::_Exit(exit_code);
}

// level is I, W, E or D; origin is the Go source position frpc would print.
void log_line(char level, const std::string& origin, const std::string& message) {
    raw_line(timestamp() + " [" + level + "] [" + origin + "] " + message);
}

std::string with_run(const std::string& message) { return "[" + run_id + "] " + message; }

bool is_loopback(const sockaddr* addr) {
    if (addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// Connects like Go's net.Dial would and words failures the same way ("connect: connection
// refused", "i/o timeout"). Only loopback peers are dialled.
int dial(const std::string& host, std::uint16_t port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = "lookup " + host + ": no such host";
        return -1;
    }
    int fd = -1;
    error = "connect: no loopback address";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (!is_loopback(ai->ai_addr)) {
            error = "the stand-in only connects to loopback addresses";
            continue;
        }
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
        if (errno == EINPROGRESS || errno == EAGAIN || errno == ETIMEDOUT)
            error = "i/o timeout";
        else if (errno == ECONNREFUSED)
            error = "connect: connection refused";
        else
            error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

// Copies bytes both ways until both directions are finished, passing half-closes on.
void pump(int a, int b) {
    bool a_open = true;
    bool b_open = true;
    char buf[16384];
    while (a_open || b_open) {
        pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0},
                         {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            const int from = i == 0 ? a : b;
            const int to = i == 0 ? b : a;
            bool& open = i == 0 ? a_open : b_open;
            if (!open || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = false;
                ::shutdown(to, SHUT_WR);
                continue;
            }
            ssize_t sent = 0;
            while (sent < n) {
                ssize_t w =
                    ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    a_open = b_open = false;
                    break;
                }
                sent += w;
            }
        }
    }
    ::close(a);
    ::close(b);
}

void serve_proxy(int listener, StandinProxy proxy) {
    while (true) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        std::thread([client, proxy] {
            std::string error;
            const std::string local = proxy.local_ip + ":" + std::to_string(proxy.local_port);
            int service = dial(proxy.local_ip, proxy.local_port, error);
            if (service < 0) {
                log_line('W', "proxy/proxy.go:204",
                         with_run("[" + proxy.name + "] connect to local service [" + local +
                                  "] error: dial tcp " + local + ": " + error));
                ::close(client);
                return;
            }
            pump(client, service);
        }).detach();
    }
}

int listen_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// frpc fills "{{ .Envs.NAME }}" from its environment; anything else is taken as written.
std::string expand_envs(const std::string& value) {
    static const std::string open = "{{ .Envs.";
    static const std::string close = " }}";
    if (value.size() <= open.size() + close.size() || value.rfind(open, 0) != 0 ||
        value.compare(value.size() - close.size(), close.size(), close) != 0)
        return value;
    const std::string name = value.substr(open.size(), value.size() - open.size() - close.size());
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
}

// What GET /api/status reports for each proxy; "new" until the proxy has been started.
struct ProxyStatus {
    std::string status = "new";
    std::string err;
    std::string remote_addr;
};
std::mutex status_mutex;
std::map<std::string, ProxyStatus> proxy_status;

void set_proxy_status(const std::string& name, ProxyStatus status) {
    std::lock_guard lock(status_mutex);
    proxy_status[name] = std::move(status);
}

std::string status_body(const StandinConfig& config) {
    std::lock_guard lock(status_mutex);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& proxy : config.proxies) {
        const ProxyStatus& st = proxy_status[proxy.name];
        if (!out.contains(proxy.type)) out[proxy.type] = nlohmann::ordered_json::array();
        out[proxy.type].push_back({{"name", proxy.name},
                                   {"type", proxy.type},
                                   {"status", st.status},
                                   {"err", st.err},
                                   {"remote_addr", st.remote_addr}});
    }
    return out.dump();
}

// The admin API as frpc serves it, reduced to the status the engine polls. Runs for the life of
// the process; a port it cannot bind is logged and the tunnels carry on without it.
void serve_admin(const StandinConfig& config) {
    static httplib::Server server;
    const std::string user = expand_envs(config.web_user);
    const std::string password = expand_envs(config.web_password);
    server.set_pre_routing_handler(
        [user, password](const httplib::Request& req, httplib::Response& res) {
            if (user.empty() && password.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            const std::string expected =
                httplib::make_basic_authentication_header(user, password).second;
            if (req.get_header_value("Authorization") == expected)
                return httplib::Server::HandlerResponse::Unhandled;
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"Restricted\"");
            return httplib::Server::HandlerResponse::Handled;
        });
    server.Get("/api/status", [&config](const httplib::Request&, httplib::Response& res) {
        res.set_content(status_body(config), "application/json");
    });
    const std::string& addr = config.web_addr;
    if (addr != "127.0.0.1" && addr != "localhost" && addr != "::1") {
        log_line('W', "client/service.go:180",
                 "the stand-in only serves its admin API on loopback, not " + addr);
        return;
    }
    if (!server.bind_to_port(addr, config.web_port)) {
        log_line('W', "client/service.go:180",
                 "start admin server error: listen tcp " + addr + ":" +
                     std::to_string(config.web_port) + ": bind: address already in use");
        return;
    }
    log_line('I', "client/service.go:184",
             "admin server listen on " + addr + ":" + std::to_string(config.web_port));
    std::thread([] { server.listen_after_bind(); }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    std::string config_path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "-c" || arg == "--config") && i + 1 < argc) config_path = argv[++i];
        if (arg == "-v" || arg == "--version") {
            const char* version = std::getenv("TOVRA_STANDIN_VERSION");
            std::printf("%s\n", version != nullptr ? version : tovra::build::kPinnedFrp);
            return 0;
        }
    }
    if (config_path.empty()) {
        std::fprintf(stderr, "usage: frpc -c <frpc.toml>\n");
        return 1;
    }

    ::signal(SIGPIPE, SIG_IGN);
    if (env_flag("TOVRA_STANDIN_IGNORE_TERM")) {
        ::signal(SIGTERM, SIG_IGN);
        ::signal(SIGINT, SIG_IGN);
    }
    if (auto n = env_number("TOVRA_STANDIN_EXIT_AFTER")) exit_after = *n;
    if (auto n = env_number("TOVRA_STANDIN_EXIT_CODE")) exit_code = static_cast<int>(*n);
    if (exit_after == 0) return exit_code;

    // frpc's run ids are 16 hex digits.
    char id[24];
    std::snprintf(id, sizeof id, "%016llx",
                  static_cast<unsigned long long>(::getpid()) * 0x9E3779B97F4A7C15ull);
    run_id = id;

    std::ifstream in(config_path, std::ios::binary);
    if (!in) {
        log_line('E', "cmd/frpc/sub/root.go:142",
                 "open " + config_path + ": " + std::strerror(errno));
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = tovra::standin::parse_standin_toml(text);
    if (!parsed) {
        log_line('E', "cmd/frpc/sub/root.go:142", "parse config file error: " + parsed.error());
        return 1;
    }
    const StandinConfig& config = *parsed;

    if (env_flag("TOVRA_STANDIN_BAD_BYTES")) {
        // "登录成功" in GBK: what a console in a legacy code page would write.
        raw_line(timestamp() + " [I] \xB5\xC7\xC2\xBC\xB3\xC9\xB9\xA6");
    }
    if (const char* say = std::getenv("TOVRA_STANDIN_SAY"); say != nullptr && *say != '\0')
        raw_line(timestamp() + " [W] " + say);
    if (auto flood = env_number("TOVRA_STANDIN_FLOOD")) {
        for (long long i = 1; i <= *flood; ++i)
            log_line('D', "client/service.go:211",
                     with_run("flood line " + std::to_string(i) + " of " + std::to_string(*flood)));
    }

    if (env_flag("TOVRA_STANDIN_ADMIN")) serve_admin(config);

    const std::string server = config.server_addr + ":" + std::to_string(config.server_port);
    std::string error;
    int control = dial(config.server_addr, config.server_port, error);
    if (control < 0) {
        // frpc 0.71: the failed dial on its log, then the reason on standard error before it
        // ends (loginFailExit is on by default).
        const std::string reason = "dial tcp " + server + ": " + error;
        log_line('W', "client/service.go:323", "connect to server error: " + reason);
        std::fprintf(stderr,
                     "login to the server failed: %s. With loginFailExit enabled, no additional "
                     "retries will be attempted\n",
                     reason.c_str());
        return 1;
    }
    log_line('I', "client/service.go:332",
             with_run("login to server success, get run id [" + run_id + "]"));
    // One line naming every proxy, sorted, as frpc's proxy manager writes it.
    std::vector<std::string> names;
    for (const auto& proxy : config.proxies) names.push_back(proxy.name);
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : " ") + name;
    if (!names.empty())
        log_line('I', "proxy/proxy_manager.go:183", with_run("proxy added: [" + joined + "]"));

    for (const auto& proxy : config.proxies) {
        if (proxy.type == "tcp") {
            int listener = listen_loopback(proxy.remote_port);
            if (listener < 0) {
                // frps's words for a public port it cannot bind.
                log_line('W', "client/control.go:172",
                         with_run("[" + proxy.name + "] start error: port unavailable"));
                set_proxy_status(proxy.name, {"start error", "port unavailable", ""});
                continue;
            }
            std::thread(serve_proxy, listener, proxy).detach();
        }
        // frpc reports a tcp proxy's public address on the server it logged in to.
        set_proxy_status(proxy.name, {"running", "",
                                      proxy.type == "tcp" ? config.server_addr + ":" +
                                                                std::to_string(proxy.remote_port)
                                                          : ""});
        // Other types are announced like frpc does but carry no data.
        log_line('I', "client/control.go:174",
                 with_run("[" + proxy.name + "] start proxy success"));
    }

    if (auto rate = env_number("TOVRA_STANDIN_FLOOD_RATE"); rate && *rate > 0) {
        // Lines in bursts every 10 ms, at the rate asked for on average (a busy debug log).
        const auto start = std::chrono::steady_clock::now();
        long long written = 0;
        while (true) {
            const double elapsed =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            for (const auto due = static_cast<long long>(elapsed * static_cast<double>(*rate));
                 written < due; ++written)
                log_line('D', "client/service.go:211",
                         with_run("flood line " + std::to_string(written + 1)));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Hold the control connection like frpc does; only a signal ends the stand-in.
    while (true) ::pause();
}
