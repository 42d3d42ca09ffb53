/*
 * Finds out whether a TCP port accepts connections by resolving the host and trying each address
 * in turn until one connects. tcp_answers brackets the work with Winsock start-up and clean-up,
 * while connects tries a single address and sends no data. A failed start-up, lookup or connection
 * comes back as plain false.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <memory>

#include "platform/reachability.hpp"
#include "platform/windows/wide.hpp"

namespace tovra::platform {
namespace {

struct AddrInfoFree {
    void operator()(addrinfoW* info) const { ::FreeAddrInfoW(info); }
};

// A non-blocking connect, so an address that drops the handshake costs the time-out, not the
// system's retransmissions.
bool connects(const addrinfoW& addr, std::chrono::milliseconds timeout) {
    const SOCKET s = ::socket(addr.ai_family, addr.ai_socktype, addr.ai_protocol);
    if (s == INVALID_SOCKET) return false;
    u_long non_blocking = 1;
    ::ioctlsocket(s, FIONBIO, &non_blocking);
    bool ok = ::connect(s, addr.ai_addr, static_cast<int>(addr.ai_addrlen)) == 0;
    if (!ok && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        // Winsock reports a failed connect in the exception set, so a refusal ends the wait before
        // the time-out.
        FD_SET(s, &failed);
        // 1500 ms becomes 1 s and 500000 microseconds.
        timeval tv{static_cast<long>(timeout.count() / 1000),
                   static_cast<long>((timeout.count() % 1000) * 1000)};
        ok = ::select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable) != 0;
    }
    ::closesocket(s);
    return ok;
}

}  // namespace

bool tcp_answers(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
    if (host.empty() || port == 0) return false;
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    addrinfoW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfoW* found = nullptr;
    bool ok = false;
    if (::GetAddrInfoW(win::widen(host).c_str(), std::to_wstring(port).c_str(), &hints, &found) ==
        0) {
        // The inner scope frees the list before WSACleanup runs. The time-out applies per address,
        // so two silent addresses take twice as long.
        const std::unique_ptr<addrinfoW, AddrInfoFree> list(found);
        for (const addrinfoW* a = list.get(); a != nullptr && !ok; a = a->ai_next)
            ok = connects(*a, timeout);
    }
    ::WSACleanup();
    return ok;
}

}  // namespace tovra::platform
