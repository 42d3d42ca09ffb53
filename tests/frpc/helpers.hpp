#pragma once
// Shared by the engine tests: waiting for threads, reading our own children from /proc, a
// loopback "frps" that lets the stand-in log in, and executable fixture scripts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace tovra::testing {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A planned restart is published a moment before the exit and retry lines reach the ring (and
// before the tunnel list is cleared); a test that reads them waits for the retry line itself.
template <class Status>
bool retry_planned(const Status& s) {
    return s.retry_in_ms.has_value() && !s.logs.empty() &&
           s.logs.back().rfind("[control] restarting frpc", 0) == 0;
}

inline std::filesystem::path bin_dir() {
    if (const char* dir = std::getenv("TOVRA_BIN_DIR")) return dir;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// The stand-in is never found by discovery; tests that want its fault modes name it by path.
inline std::filesystem::path standin_path() { return bin_dir() / "frpc-standin"; }

// Ids of this process's live (not zombie) children.
inline std::set<int> live_children() {
    std::set<int> out;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (std::to_string(ppid) == self && state != 'Z') out.insert(std::stoi(name));
    }
    return out;
}

// A listening loopback socket that is never accepted from: the kernel completes the handshake,
// which is all the stand-in's login needs.
class LoopbackListener {
  public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 64);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on (taken from the kernel, then released).
inline std::uint16_t closed_port() {
    LoopbackListener probe;
    return probe.port();
}

inline std::filesystem::path write_script(const std::filesystem::path& path,
                                          const std::string& body, bool executable = true) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, executable ? std::filesystem::perms::owner_all
                                                  : std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
    return path;
}

}  // namespace tovra::testing
