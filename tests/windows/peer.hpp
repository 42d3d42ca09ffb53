#pragma once
// A one-connection loopback HTTP peer on Winsock for the WinHTTP client's tests: it keeps the raw
// request head and answers with scripted bytes (or nothing at all, to test time-outs).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tovra::testing {

class WinPeer {
  public:
    // `reply` is sent once the request head has arrived; with `close_after` false the connection
    // is then held open until the peer is destroyed, and with `trickle` above zero one more byte
    // is sent at that interval while it is held.
    explicit WinPeer(std::string reply, bool close_after = true,
                     std::chrono::milliseconds trickle = std::chrono::milliseconds(0))
        : reply_(std::move(reply)), close_after_(close_after), trickle_(trickle) {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        int len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~WinPeer() {
        done_ = true;
        ::closesocket(listener_);
        thread_.join();
        ::WSACleanup();
    }
    WinPeer(const WinPeer&) = delete;
    WinPeer& operator=(const WinPeer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Valid once the exchange has ended.
    const std::string& head() const { return head_; }

  private:
    void serve() {
        SOCKET c = ::accept(listener_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        char buf[4096];
        while (head_.find("\r\n\r\n") == std::string::npos) {
            const int n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head_.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t sent = 0;
        while (sent < reply_.size()) {
            const int n =
                ::send(c, reply_.data() + sent, static_cast<int>(reply_.size() - sent), 0);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        while (!close_after_ && !done_) {
            if (trickle_.count() > 0) {
                std::this_thread::sleep_for(trickle_);
                if (::send(c, "x", 1, 0) != 1) break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        ::shutdown(c, SD_BOTH);
        ::closesocket(c);
    }

    std::string reply_;
    bool close_after_;
    std::chrono::milliseconds trickle_;
    std::atomic<bool> done_{false};
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::string head_;
    std::thread thread_;
};

}  // namespace tovra::testing
