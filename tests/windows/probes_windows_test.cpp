// The pickers' sources on Windows: the system's socket tables with their owners and the adapter
// list, read under Wine as on Windows (no console program runs for either).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "probes/addresses.hpp"
#include "probes/listening.hpp"
#include "probes/sources.hpp"
#include "probes/windows/system_tables.hpp"

namespace tovra {
namespace {

// A socket of the test's own, bound to 127.0.0.1 on a port the system picks.
class OwnSocket {
  public:
    explicit OwnSocket(int type) {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        socket_ = ::socket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (type == SOCK_STREAM) ::listen(socket_, 1);
        int len = sizeof addr;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Wine makes a socket in its server and hands the process the socket itself only when it
        // first reads from it, and names an owner only for a process that holds it; Windows
        // names the owner either way. A read that fails at once (nothing connected, nothing
        // sent) is enough.
        u_long non_blocking = 1;
        ::ioctlsocket(socket_, FIONBIO, &non_blocking);
        char byte = 0;
        ::recv(socket_, &byte, 1, 0);
    }
    ~OwnSocket() {
        close();
        ::WSACleanup();
    }
    OwnSocket(const OwnSocket&) = delete;
    OwnSocket& operator=(const OwnSocket&) = delete;
    void close() {
        if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    std::uint16_t port() const { return port_; }

  private:
    SOCKET socket_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
};

TEST(WindowsProbes, OwnListenersAreListedWithThisProcessAndItsName) {
    OwnSocket tcp(SOCK_STREAM);
    OwnSocket udp(SOCK_DGRAM);
    ASSERT_NE(tcp.port(), 0);
    ASSERT_NE(udp.port(), 0);
    const auto me = static_cast<std::uint32_t>(::GetCurrentProcessId());

    ASSERT_TRUE(probes::system_listening_sockets()) << "the system gave no TCP table";
    auto ports = probes::collect_listening_ports();
    ASSERT_TRUE(ports) << ports.error();
    for (const auto& [protocol, port] :
         {std::pair<std::string, std::uint16_t>{"tcp", tcp.port()}, {"udp", udp.port()}}) {
        const auto found = std::find_if(ports->begin(), ports->end(), [&](const auto& p) {
            return p.protocol == protocol && p.port == port;
        });
        ASSERT_NE(found, ports->end()) << protocol << " " << port;
        EXPECT_EQ(found->pid, me);
        EXPECT_EQ(found->process, "tests_windows");
        EXPECT_EQ(found->local_ip, "127.0.0.1");
    }

    // The editor's "nothing listens there" warning reads the same tables.
    const std::string address = "127.0.0.1:" + std::to_string(tcp.port());
    EXPECT_TRUE(probes::is_listening(address));
    tcp.close();
    EXPECT_FALSE(probes::is_listening(address));
}

TEST(WindowsProbes, AddressListHasTheLoopbackAdapterOnceAndEverySystemAddress) {
    auto adapters = probes::system_adapter_addresses();
    ASSERT_TRUE(adapters) << "the system listed no adapter";
    EXPECT_TRUE(std::any_of(adapters->begin(), adapters->end(), [](const auto& a) {
        return a.loopback && a.ip == "127.0.0.1";
    })) << "no loopback adapter with 127.0.0.1";

    auto list = probes::collect_local_addresses();
    ASSERT_TRUE(list) << list.error();
    ASSERT_FALSE(list->empty());
    EXPECT_EQ(list->front(),
              (probes::LocalAddress{"127.0.0.1", std::string(probes::kLoopbackName)}));
    EXPECT_EQ(std::count_if(list->begin(), list->end(),
                            [](const auto& e) { return e.ip == "127.0.0.1"; }),
              1);
    for (const auto& a : *adapters) {
        if (a.ip.rfind("169.254.", 0) == 0 || a.ip == "127.0.0.1") continue;
        EXPECT_TRUE(
            std::any_of(list->begin(), list->end(), [&](const auto& e) { return e.ip == a.ip; }))
            << a.ip << " of " << a.adapter;
    }
}

}  // namespace
}  // namespace tovra
