// Linux: a wake from sleep is logind's PrepareForSleep(false) on the system bus (read through
// libsystemd's sd-bus), a network that appears is an RTM_NEWADDR or a default RTM_NEWROUTE on a
// netlink route socket. One thread polls both and a pipe that ends it.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/network_watch.hpp"

namespace tovra::platform {
namespace {

// Only logind itself may say the machine woke: the bus checks the sender against the owner of
// the name, so another program on the bus cannot make every frpc restart.
constexpr const char* kSleepMatch =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";

// Whether a batch of route messages says a network appeared: an address added, or a default
// route (no destination prefix) added. Removals bring nothing back and are left out.
bool network_appeared(const char* data, std::size_t size) {
    constexpr auto align = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
    constexpr std::size_t kHeader = align(sizeof(nlmsghdr));
    bool appeared = false;
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= size) {
        nlmsghdr h{};
        std::memcpy(&h, data + offset, sizeof h);
        if (h.nlmsg_len < sizeof(nlmsghdr) || offset + h.nlmsg_len > size) break;
        if (h.nlmsg_type == RTM_NEWADDR) appeared = true;
        if (h.nlmsg_type == RTM_NEWROUTE && h.nlmsg_len >= kHeader + sizeof(rtmsg)) {
            rtmsg route{};
            std::memcpy(&route, data + offset + kHeader, sizeof route);
            if (route.rtm_dst_len == 0 && route.rtm_type == RTN_UNICAST) appeared = true;
        }
        offset += align(h.nlmsg_len);
    }
    return appeared;
}

int open_route_socket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups =
        RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class LinuxNetworkWatch final : public NetworkWatch {
  public:
    explicit LinuxNetworkWatch(NetworkListener listener) : listener_(std::move(listener)) {
        route_fd_ = open_route_socket();
        if (route_fd_ < 0)
            gaps_.push_back(std::string("无法监视网络变化 (netlink): ") + std::strerror(errno));
        open_bus();
        if (::pipe2(stop_pipe_.data(), O_CLOEXEC) != 0) {
            gaps_.push_back(std::string("无法监视网络变化: ") + std::strerror(errno));
            return;
        }
        if (route_fd_ < 0 && bus_ == nullptr) return;
        thread_ = std::thread([this] { run(); });
    }
    ~LinuxNetworkWatch() override {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)::write(stop_pipe_[1], &byte, 1);
            thread_.join();
        }
        for (int fd : stop_pipe_)
            if (fd >= 0) ::close(fd);
        if (route_fd_ >= 0) ::close(route_fd_);
        if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    }
    LinuxNetworkWatch(const LinuxNetworkWatch&) = delete;
    LinuxNetworkWatch& operator=(const LinuxNetworkWatch&) = delete;

    std::vector<std::string> gaps() const override { return gaps_; }

  private:
    void open_bus() {
        int r = sd_bus_open_system(&bus_);
        // Installed once the connection is up (it is still being opened here), so opening never
        // waits for the bus.
        if (r >= 0)
            r = sd_bus_add_match_async(bus_, nullptr, kSleepMatch, &LinuxNetworkWatch::on_sleep,
                                       nullptr, this);
        if (r < 0) {
            gaps_.push_back(std::string("无法监视系统睡眠 (logind): ") + std::strerror(-r));
            if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
        }
    }

    static int on_sleep(sd_bus_message* message, void* self, sd_bus_error*) {
        int going_to_sleep = 0;
        if (sd_bus_message_read(message, "b", &going_to_sleep) < 0) return 0;
        if (!going_to_sleep)
            static_cast<LinuxNetworkWatch*>(self)->listener_(NetworkEvent::Resumed);
        return 0;
    }

    void run() {
        std::array<pollfd, 3> fds{};
        while (true) {
            fds[0] = {stop_pipe_[0], POLLIN, 0};
            fds[1] = {route_fd_, POLLIN, 0};
            fds[2] = {-1, 0, 0};
            int timeout = -1;
            if (bus_ != nullptr) {
                const int events = sd_bus_get_events(bus_);
                fds[2] = {sd_bus_get_fd(bus_), static_cast<short>(events > 0 ? events : 0), 0};
                timeout = bus_timeout_ms();
            }
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) return;
            if (fds[1].revents != 0) read_routes();
            if (bus_ != nullptr && !drain_bus()) {
                // The bus went away (restarted); the netlink half goes on.
                bus_ = sd_bus_flush_close_unref(bus_);
                if (route_fd_ < 0) return;
            }
        }
    }

    void read_routes() {
        alignas(nlmsghdr) std::array<char, 16384> buffer{};
        bool appeared = false;
        while (true) {
            const ssize_t n = ::recv(route_fd_, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                appeared = network_appeared(buffer.data(), static_cast<std::size_t>(n)) || appeared;
                continue;
            }
            // Messages were lost while the socket was full: something changed, what is unknown.
            if (n < 0 && errno == ENOBUFS) appeared = true;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        if (appeared) listener_(NetworkEvent::Changed);
    }

    // How long poll may wait before the bus has something due (a reply's time-out), -1: no limit.
    int bus_timeout_ms() const {
        std::uint64_t due = 0;
        if (sd_bus_get_timeout(bus_, &due) < 0 || due == UINT64_MAX) return -1;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                     static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        if (due <= now_us) return 0;
        return static_cast<int>(std::min<std::uint64_t>((due - now_us + 999) / 1000, 60000));
    }

    // Handles what the bus has; false when the connection is lost.
    bool drain_bus() {
        while (true) {
            const int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return false;
            if (r == 0) return true;
        }
    }

    NetworkListener listener_;
    std::vector<std::string> gaps_;
    int route_fd_ = -1;
    sd_bus* bus_ = nullptr;
    std::array<int, 2> stop_pipe_{-1, -1};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkWatch> watch_network(NetworkListener listener) {
    return std::make_unique<LinuxNetworkWatch>(std::move(listener));
}

}  // namespace tovra::platform
