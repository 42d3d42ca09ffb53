// Linux source of the probes: the kernel's socket tables under /proc/net, owners found through
// the socket links in /proc/<pid>/fd, names from /proc/<pid>/comm, addresses from getifaddrs.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/files.hpp"
#include "probes/addresses.hpp"
#include "probes/console_text.hpp"
#include "probes/listening.hpp"
#include "probes/sources.hpp"

namespace tovra::probes {

namespace {

// Kernel socket states as /proc/net prints them.
constexpr std::string_view kTcpListen = "0A";
constexpr std::string_view kUdpUnconnected = "07";

struct Table {
    const char* path;
    const char* protocol;
    std::string_view wanted_state;
    bool ipv6;
};

constexpr Table kTables[] = {
    {"/proc/net/tcp", "tcp", kTcpListen, false},
    {"/proc/net/tcp6", "tcp", kTcpListen, true},
    {"/proc/net/udp", "udp", kUdpUnconnected, false},
    {"/proc/net/udp6", "udp", kUdpUnconnected, true},
};

struct KernelSocket {
    std::string protocol;
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t inode = 0;
};

std::optional<std::uint32_t> parse_hex32(std::string_view s) {
    if (s.empty() || s.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return std::nullopt;
        v = (v << 4) | d;
    }
    return v;
}

// The kernel prints each 32-bit word of the address as it lies in memory, read as a native
// integer, so writing the integers back into memory restores network byte order.
std::optional<std::string> kernel_address(std::string_view hex, bool ipv6) {
    char out[INET6_ADDRSTRLEN] = {};
    if (!ipv6) {
        if (hex.size() != 8) return std::nullopt;
        const auto word = parse_hex32(hex);
        if (!word) return std::nullopt;
        in_addr addr{};
        std::memcpy(&addr, &*word, sizeof *word);
        if (!inet_ntop(AF_INET, &addr, out, sizeof out)) return std::nullopt;
        return std::string(out);
    }
    if (hex.size() != 32) return std::nullopt;
    in6_addr addr{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto word = parse_hex32(hex.substr(i * 8, 8));
        if (!word) return std::nullopt;
        std::memcpy(reinterpret_cast<unsigned char*>(&addr) + i * 4, &*word, sizeof *word);
    }
    if (!inet_ntop(AF_INET6, &addr, out, sizeof out)) return std::nullopt;
    return std::string(out);
}

void read_table(std::string_view text, const Table& table, std::vector<KernelSocket>& out) {
    // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    for (std::string_view line : split_lines(text)) {
        const auto fields = split_whitespace(line);
        if (fields.size() < 10 || fields[3] != table.wanted_state) continue;
        const std::string_view local = fields[1];
        const std::size_t colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        const auto host = kernel_address(local.substr(0, colon), table.ipv6);
        const auto port = parse_hex32(local.substr(colon + 1));
        const auto inode = parse_u32(fields[9]);
        if (!host || !port || *port > 0xFFFF || !inode) continue;
        out.push_back(
            KernelSocket{table.protocol, *host, static_cast<std::uint16_t>(*port), *inode});
    }
}

// Socket inode to the lowest id of the processes holding it: a socket shared after fork (a
// pre-forking server's workers) is credited to the process that opened it.
std::unordered_map<std::uint32_t, std::uint32_t> socket_owners() {
    std::unordered_map<std::uint32_t, std::uint32_t> owners;
    DIR* proc = ::opendir("/proc");
    if (!proc) return owners;
    while (const dirent* entry = ::readdir(proc)) {
        const auto pid = parse_u32(entry->d_name);
        if (!pid) continue;
        const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
        // Processes of other users, or ones that just ended, are not readable: skip them.
        DIR* fds = ::opendir(fd_dir.c_str());
        if (!fds) continue;
        while (const dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            char target[64];
            const std::string link = fd_dir + "/" + fd->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string_view t(target, static_cast<std::size_t>(n));
            constexpr std::string_view kPrefix = "socket:[";
            if (t.substr(0, kPrefix.size()) != kPrefix || t.back() != ']') continue;
            const auto inode = parse_u32(t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1));
            if (!inode) continue;
            auto [it, inserted] = owners.emplace(*inode, *pid);
            if (!inserted && *pid < it->second) it->second = *pid;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return owners;
}

std::string process_name(std::uint32_t pid) {
    auto comm = platform::read_file("/proc/" + std::to_string(pid) + "/comm");
    return comm ? *comm : std::string();
}

}  // namespace

Result<std::vector<ListeningPort>> collect_listening_ports() {
    std::vector<KernelSocket> sockets;
    for (const Table& table : kTables) {
        auto text = platform::read_file(table.path);
        if (!text) {
            // A kernel without IPv6 has no v6 tables; that is not a failure.
            std::error_code ec;
            if (table.ipv6 && !std::filesystem::exists(table.path, ec)) continue;
            return fail("无法执行 netstat: " + text.error());
        }
        read_table(*text, table, sockets);
    }

    const auto owners = socket_owners();
    std::map<std::uint32_t, std::string> names;
    std::vector<ListeningPort> ports;
    for (const auto& s : sockets) {
        // Sockets no visible process holds (kernel-owned, or another user's when not
        // privileged) are still open ports; they are listed under process id 0.
        const auto owner = owners.find(s.inode);
        const std::uint32_t pid = owner == owners.end() ? 0 : owner->second;
        auto name = names.find(pid);
        if (name == names.end())
            name = names.emplace(pid, pid == 0 ? std::string() : process_name(pid)).first;
        add_listening_port(ports, s.protocol, s.host, s.port, pid, name->second);
    }
    return ports;
}

Result<std::vector<LocalAddress>> collect_local_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail("枚举网卡失败: " + platform::last_os_error_text());
    LocalAddressList addresses;
    // Adapters are numbered in order of first appearance, for the fallback name.
    std::map<std::string, unsigned> positions;
    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        const std::string raw = ifa->ifa_name ? ifa->ifa_name : "";
        const unsigned position =
            positions.emplace(raw, static_cast<unsigned>(positions.size() + 1)).first->second;
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        char ip[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (!inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip)) continue;
        addresses.add(ip, display_name(raw, adapter_fallback_name(position)));
    }
    ::freeifaddrs(list);
    return addresses.take();
}

}  // namespace tovra::probes
