#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/ports.hpp"

namespace tovra::platform {
namespace {

// Winsock is started for each probe and stopped after it; the count is kept by the system.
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

// Binds a fresh listener to 127.0.0.1:port with no extra options, as Go's listeners on Windows
// do; the socket, or INVALID_SOCKET when the bind is refused.
SOCKET bind_loopback(std::uint16_t port) {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 1) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace

bool loopback_port_free(std::uint16_t port) {
    if (port == 0) return false;
    WinsockSession winsock;
    if (!winsock.ok()) return false;
    const SOCKET s = bind_loopback(port);
    if (s == INVALID_SOCKET) return false;
    ::closesocket(s);
    return true;
}

std::optional<std::uint16_t> free_loopback_port() {
    WinsockSession winsock;
    if (!winsock.ok()) return std::nullopt;
    const SOCKET s = bind_loopback(0);
    if (s == INVALID_SOCKET) return std::nullopt;
    sockaddr_in addr{};
    int len = sizeof addr;
    const bool named = ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::closesocket(s);
    if (!named || addr.sin_port == 0) return std::nullopt;
    return ntohs(addr.sin_port);
}

}  // namespace tovra::platform
