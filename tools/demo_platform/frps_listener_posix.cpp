/*
 * Binds a stream socket to a numeric address and hands it to a background thread that takes
 * connections and throws away what they send. open() does the setup in the caller's thread, so its
 * failures come back as a Result. From then on the thread owns the descriptors, and stop() ends it
 * through an atomic flag and a join.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "frps_listener.hpp"

namespace tovra::demo {
namespace {

class PosixFrpsListener final : public FrpsListener {
  public:
    PosixFrpsListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {
        thread_ = std::thread([this] { run(); });
    }
    ~PosixFrpsListener() override { stop(); }
    PosixFrpsListener(const PosixFrpsListener&) = delete;
    PosixFrpsListener& operator=(const PosixFrpsListener&) = delete;

    std::uint16_t port() const override { return port_; }
    void stop() override {
        stopping_ = true;
        // The join makes a second call harmless, such as the destructor's after an explicit
        // stop().
        if (thread_.joinable()) thread_.join();
    }

  private:
    // One thread polls the listener and every open connection; the 200 ms tick lets stop() end
    // it promptly.
    void run() {
        std::vector<pollfd> fds{{fd_, POLLIN, 0}};
        char buf[4096];
        while (!stopping_) {
            if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
            // Slot 0 is the listener, so the walk ends at 1: three entries visit 2, then 1. Going
            // backwards keeps erase() from shifting an entry not yet seen.
            for (std::size_t i = fds.size(); i-- > 1;) {
                if (fds[i].revents == 0) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
            // Accepting after the walk keeps push_back out of it. One connection is taken per
            // round; others waiting make the next poll return at once.
            if (fds[0].revents & POLLIN) {
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0) fds.push_back({c, POLLIN, 0});
            }
            // An interrupted poll leaves revents as they were; a stale bit would send the loop
            // into a blocking recv.
            for (auto& p : fds) p.revents = 0;
        }
        // This includes the listening socket in slot 0, so the port is released before stop()
        // returns.
        for (auto& p : fds) ::close(p.fd);
    }

    int fd_;
    std::uint16_t port_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FrpsListener>> FrpsListener::open(const std::string& host,
                                                         std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return fail("frps address " + host + ": " + gai_strerror(rc));
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ::freeaddrinfo(found);
        return fail(std::string("frps socket: ") + std::strerror(errno));
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int bound = ::bind(fd, found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    if (bound != 0 || ::listen(fd, 16) != 0) {
        // Saved first because close() may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail("frps port " + host + ":" + service + ": " + std::strerror(err));
    }
    // With port 0 the kernel picks a free port, so the real one is read back from the socket for
    // port() to report.
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::uint16_t actual = addr.ss_family == AF_INET6
                                     ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return std::unique_ptr<FrpsListener>(std::make_unique<PosixFrpsListener>(fd, actual));
}

}  // namespace tovra::demo
