#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "platform/files.hpp"
#include "platform/net.hpp"

namespace tovra::platform {
namespace {

class WinsockSession {
  public:
    WinsockSession() {
        WSADATA data;
        ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockSession() {
        if (ok_) ::WSACleanup();
    }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

std::string socket_error(int code) { return os_error_text(code); }

}  // namespace

Result<std::vector<std::string>> resolve_host(std::string_view host) {
    WinsockSession session;
    if (!session.ok()) return fail("无法启动 Winsock");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string name(host);
    if (const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0)
        return fail(socket_error(rc));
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
    WinsockSession session;
    if (!session.ok()) return fail("无法启动 Winsock");
    sockaddr_storage storage{};
    int len = 0;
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
    const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return fail(socket_error(::WSAGetLastError()));
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    const auto began = std::chrono::steady_clock::now();
    int error = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
        error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            error = 0;
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval wait{static_cast<long>(timeout.count() / 1000),
                         static_cast<long>((timeout.count() % 1000) * 1000)};
            const int ready = ::select(0, nullptr, &writable, &failed, &wait);
            if (ready == 0) {
                ::closesocket(s);
                return fail("超时");
            }
            int size = sizeof error;
            if (ready < 0)
                error = ::WSAGetLastError();
            else if (FD_ISSET(s, &failed))
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
        }
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    ::closesocket(s);
    if (error != 0) return fail(socket_error(error));
    return took;
}

}  // namespace tovra::platform
