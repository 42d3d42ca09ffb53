#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net.hpp"

namespace tovra::platform {

Result<std::vector<std::string>> resolve_host(std::string_view host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string name(host);
    if (const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0)
        return fail(::gai_strerror(rc));
    std::vector<std::string> v4;
    std::vector<std::string> v6;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        if (a->ai_family == AF_INET)
            raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
        if (raw == nullptr || ::inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr)
            continue;
        auto& list = a->ai_family == AF_INET ? v4 : v6;
        if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
    }
    ::freeaddrinfo(found);
    v4.insert(v4.end(), v6.begin(), v6.end());
    if (v4.empty()) return fail("没有可用的地址");
    return v4;
}

Result<std::chrono::milliseconds> tcp_probe(const std::string& address, std::uint16_t port,
                                            std::chrono::milliseconds timeout) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return fail("不是 IP 地址: " + address);
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(std::strerror(errno));
    const auto began = std::chrono::steady_clock::now();
    int error = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
        } else {
            pollfd p{fd, POLLOUT, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
            if (ready == 0) {
                ::close(fd);
                return fail("超时");
            }
            socklen_t size = sizeof error;
            if (ready < 0)
                error = errno;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    ::close(fd);
    if (error != 0) return fail(std::strerror(error));
    return took;
}

}  // namespace tovra::platform
