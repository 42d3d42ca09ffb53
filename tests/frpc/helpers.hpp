#pragma once
// Shared by the engine tests: waiting for threads, reading our own children from /proc, a
// loopback "frps" that lets the stand-in log in, executable fixture scripts and tunnel rules.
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
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "config/client_config.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace tovra::testing {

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

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value of NAME in a process's environment (our own child, so readable); empty when unset.
inline std::string environ_value(std::uint32_t pid, const std::string& name) {
    const std::string all = read_text("/proc/" + std::to_string(pid) + "/environ");
    std::string_view rest(all);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        if (entry.rfind(name + "=", 0) == 0) return std::string(entry.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return {};
}

// A tcp tunnel from a loopback service to a public port.
inline ProxyRule tcp_tunnel(std::string name, std::uint16_t local_port, std::uint16_t remote_port,
                            bool enabled = true) {
    ProxyRule p = default_proxy();
    p.name = std::move(name);
    p.type = "tcp";
    p.local_ip = "127.0.0.1";
    p.local_port = local_port;
    p.remote_port = remote_port;
    p.enabled = enabled;
    return p;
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
