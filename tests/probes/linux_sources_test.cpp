// The Linux source against the real kernel: listeners opened here must come back with this
// process's id and name, and the whole port set must match what iproute2 reports.
#if defined(__linux__)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/command_table.hpp"
#include "app/probes_commands.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "probes/console_text.hpp"
#include "probes/sources.hpp"

namespace tovra::probes {
namespace {

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

struct Listener {
    Fd fd;
    std::uint16_t port = 0;
};

// Binds an ephemeral loopback port; TCP sockets also listen. Empty when the address family is
// not available (IPv6 switched off).
std::optional<Listener> open_listener(int type, const char* address) {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    // Close-on-exec, so the ss and ip children do not show up as owners of these sockets.
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return std::nullopt;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        if (inet_pton(AF_INET, address, &a->sin_addr) != 1) return std::nullopt;
        len = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
    if (type == SOCK_STREAM && ::listen(fd.get(), 4) != 0) return std::nullopt;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    const std::uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return Listener{std::move(fd), port};
}

std::string run(const char* command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command, "r"), ::pclose);
    EXPECT_TRUE(pipe) << command;
    std::string out;
    char buf[4096];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    return out;
}

ordered_json dispatch(const char* command) {
    CommandTable table;
    register_probes_commands(table);
    CommandContext ctx;
    const Answer answer = table.dispatch(command, json::object(), ctx);
    EXPECT_TRUE(answer.ok) << answer.json;
    return ordered_json::parse(answer.json);
}

using SocketKey = std::pair<std::string, std::uint16_t>;  // protocol, port

// Listening TCP and bound UDP sockets as iproute2 sees them, with the pids it found for each.
std::map<SocketKey, std::set<std::uint32_t>> ss_sockets() {
    std::map<SocketKey, std::set<std::uint32_t>> sockets;
    static const std::regex pid_re("pid=([0-9]+)");
    const std::string out = run("ss -H -ltnup 2>/dev/null");
    for (std::string_view line : split_lines(out)) {
        const auto f = split_whitespace(line);
        if (f.size() < 5) continue;
        const std::string local(f[4]);
        const auto port = parse_u16(local.substr(local.rfind(':') + 1));
        if (!port) continue;
        auto& pids = sockets[{std::string(f[0]), *port}];
        const std::string rest(line);
        for (std::sregex_iterator it(rest.begin(), rest.end(), pid_re), end; it != end; ++it)
            pids.insert(static_cast<std::uint32_t>(std::stoul((*it)[1])));
    }
    return sockets;
}

TEST(LinuxSources, OwnListenersComeBackWithThisProcessAndItsAddresses) {
    auto tcp4 = open_listener(SOCK_STREAM, "127.1.2.3");
    auto udp4 = open_listener(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(tcp4 && udp4);
    // An IPv4-mapped host spells out all four words of the kernel's IPv6 notation; ::1 must
    // become the IPv4 loopback.
    auto tcp6 = open_listener(SOCK_STREAM, "::ffff:127.1.2.3");
    auto udp6 = open_listener(SOCK_DGRAM, "::1");

    const auto comm = platform::read_file("/proc/self/comm");
    ASSERT_TRUE(comm);
    const std::string name(text::trim(*comm));
    const auto pid = static_cast<std::uint32_t>(::getpid());
    auto entry = [&](const char* protocol, const char* ip, std::uint16_t port) {
        ordered_json j = ordered_json::object();
        j["protocol"] = protocol;
        j["localIp"] = ip;
        j["port"] = port;
        j["pid"] = pid;
        j["process"] = name;
        return j;
    };
    std::vector<ordered_json> expected = {entry("tcp", "127.1.2.3", tcp4->port),
                                          entry("udp", "127.0.0.1", udp4->port)};
    if (tcp6) expected.push_back(entry("tcp", "::ffff:127.1.2.3", tcp6->port));
    if (udp6) expected.push_back(entry("udp", "127.0.0.1", udp6->port));

    const ordered_json groups = dispatch("list_listening_ports");
    const ordered_json* own = nullptr;
    for (const auto& g : groups)
        if (g["pid"] == pid) own = &g;
    ASSERT_NE(own, nullptr) << groups.dump();
    EXPECT_EQ((*own)["name"], name);
    for (const auto& e : expected) {
        bool found = false;
        for (const auto& p : (*own)["ports"]) found = found || p == e;
        EXPECT_TRUE(found) << e.dump() << " not in " << own->dump();
    }
}

// Empty when our reading agrees with iproute2's: the same (protocol, port) pairs, each owner
// among the processes iproute2 names for it, and pid 0 only where it names none.
std::string disagreement(const std::vector<ListeningPort>& ours,
                         const std::map<SocketKey, std::set<std::uint32_t>>& theirs) {
    std::set<SocketKey> ss_keys;
    for (const auto& entry : theirs) ss_keys.insert(entry.first);
    std::set<SocketKey> our_keys;
    for (const auto& p : ours) {
        const SocketKey key{p.protocol, p.port};
        our_keys.insert(key);
        const auto it = theirs.find(key);
        if (it == theirs.end()) return p.protocol + " " + std::to_string(p.port) + " unknown to ss";
        if (p.pid == 0 ? !it->second.empty() : it->second.count(p.pid) == 0)
            return p.protocol + " " + std::to_string(p.port) + " owned by " +
                   std::to_string(p.pid) + " here but not in ss";
    }
    for (const auto& key : ss_keys)
        if (!our_keys.count(key)) return key.first + " " + std::to_string(key.second) + " missing";
    return {};
}

TEST(LinuxSources, PortSetAgreesWithIproute2) {
    auto tcp = open_listener(SOCK_STREAM, "127.0.0.1");
    auto udp = open_listener(SOCK_DGRAM, "127.0.0.1");
    ASSERT_TRUE(tcp && udp);
    // Other programs on the machine open and close ports all the time (the tests running beside
    // this one do so many times a second), so a reading counts only when iproute2 saw the same
    // sockets just before and just after it; a real fault disagrees on every attempt.
    std::string last = "the machine's sockets never held still long enough to compare";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int attempt = 0; std::chrono::steady_clock::now() < give_up; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(attempt % 10 * 7));
        const auto before = ss_sockets();
        auto ours = collect_listening_ports();
        const auto after = ss_sockets();
        ASSERT_TRUE(ours) << ours.error();
        if (before != after) continue;
        ASSERT_TRUE(before.count({"tcp", tcp->port}) && before.count({"udp", udp->port}));
        last = disagreement(*ours, before);
        if (last.empty()) return;
    }
    FAIL() << last;
}

TEST(LinuxSources, LocalAddressesMatchTheInterfaces) {
    const ordered_json list = dispatch("list_local_ips");
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].dump(), R"({"ip":"127.0.0.1","name":"本机回环"})");

    // `ip -o -4 addr` prints "<index>: <ifname> inet <addr>/<prefix> ... <label>\ ...".
    ordered_json expected = ordered_json::array({list[0]});
    std::set<std::string> seen = {"127.0.0.1"};
    const std::string out = run("ip -o -4 addr show 2>/dev/null");
    for (std::string_view line : split_lines(out)) {
        const auto f = split_whitespace(line.substr(0, line.find('\\')));
        if (f.size() < 4 || f[2] != "inet") continue;
        const std::string ip(f[3].substr(0, f[3].find('/')));
        if (ip.rfind("169.254.", 0) == 0 || !seen.insert(ip).second) continue;
        expected.push_back({{"ip", ip}, {"name", std::string(f.back())}});
    }
    EXPECT_EQ(list.dump(), expected.dump());
}

}  // namespace
}  // namespace tovra::probes
#endif
