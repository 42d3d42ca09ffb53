#pragma once
// A bare TCP peer for the console's tests: it sends exactly the bytes a case needs, as slowly or
// as incompletely as the case needs, and reads whatever comes back.
#include <chrono>
#include <string>

#include "httplib.h"

namespace tovra::testing {

class RawPeer {
  public:
    explicit RawPeer(int port) {
        sock_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<unsigned short>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawPeer() { close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    RawPeer(RawPeer&& other) noexcept : sock_(other.sock_), connected_(other.connected_) {
        other.sock_ = INVALID_SOCKET;
    }

    bool connected() const { return connected_; }
    // False once the console has stopped taking bytes (it answered and closed).
    bool send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            if (httplib::detail::select_write(sock_, 5, 0) <= 0) return false;
            const auto n =
                httplib::detail::send_socket(sock_, bytes.data() + sent, bytes.size() - sent, 0);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Everything until the console closes, or until `wait` passes without a byte.
    std::string read_all(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        std::string out;
        char buf[4096];
        while (httplib::detail::select_read(sock_, wait.count() / 1000,
                                            (wait.count() % 1000) * 1000) > 0) {
            const auto n = httplib::detail::read_socket(sock_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the console has closed the connection (an end or a reset), within `wait`.
    bool closed_within(std::chrono::milliseconds wait) {
        return httplib::detail::select_read(sock_, wait.count() / 1000,
                                            (wait.count() % 1000) * 1000) > 0 &&
               read_all(std::chrono::milliseconds(200)).empty();
    }
    void close() {
        if (sock_ != INVALID_SOCKET) httplib::detail::close_socket(sock_);
        sock_ = INVALID_SOCKET;
    }

  private:
    socket_t sock_ = INVALID_SOCKET;
    bool connected_ = false;
};

}  // namespace tovra::testing
