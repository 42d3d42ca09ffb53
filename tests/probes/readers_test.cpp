/*
 * Checks the readers that turn the text of tasklist, netstat and ipconfig into process names,
 * listening ports and local addresses. Input, captured or inline, is mostly decoded first with GBK
 * as the fallback encoding. The process names from tasklist then feed the netstat reader, whose
 * records are grouped by process. Captured files show whole outputs giving the same result in
 * different encodings, and small tables isolate the rules for single lines. Results of the netstat
 * and ipconfig captures are compared as JSON text, so the order of keys and entries counts too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probes/addresses.hpp"
#include "probes/console_text.hpp"
#include "probes/fixture.hpp"
#include "probes/listening.hpp"

namespace tovra::probes {
namespace {

using testing::fixture_bytes;

// GBK applies only when the bytes have no mark and are not valid UTF-8, so one helper serves
// English, GBK, UTF-8 and UTF-16 captures alike.
ProcessNames tasklist_fixture(const std::string& name) {
    return read_tasklist(decode_console_output(fixture_bytes(name), "GBK"));
}

// Runs the chain from bytes to grouped JSON. The names come in as an argument, so a test can pair
// one process list with several netstat captures.
std::string grouped_netstat(const std::string& netstat, const ProcessNames& names) {
    auto ports = read_netstat(decode_console_output(fixture_bytes(netstat), "GBK"), names);
    return to_json(group_listening_ports(std::move(ports))).dump();
}

// No process list is needed here, since adapter names come from headings in the same text.
std::string ipconfig_fixture(const std::string& name) {
    return to_json(read_ipconfig(decode_console_output(fixture_bytes(name), "GBK"))).dump();
}

// --- tasklist -------------------------------------------------------------------------------

TEST(Tasklist, EnglishOutputNamesEveryProcess) {
    // Quoted memory figures carry commas; only ".exe" and ".EXE" endings go.
    const ProcessNames expected = {{0, "System Idle Process"}, {4, "System"},
                                   {1024, "svchost"},          {2210, "nginx"},
                                   {3300, "Backup.Exe"},       {5120, "node"}};
    // The whole map is compared, so an extra process fails as surely as a lost one. Pid 0 is a
    // valid key here.
    EXPECT_EQ(tasklist_fixture("tasklist_en.csv"), expected);
}

TEST(Tasklist, ChineseOutputReadsTheSameInGbkUtf8AndUtf16) {
    const ProcessNames expected = {
        {0, "System Idle Process"}, {4, "System"},    {1096, "svchost"}, {1288, "svchost"},
        {1464, "svchost"},          {3312, "QQ音乐"}, {6120, "微信"},    {8844, "代理工具"}};
    for (const char* file :
         {"tasklist_zh.gbk.csv", "tasklist_zh.utf8.csv", "tasklist_zh.utf16le.csv"})
        EXPECT_EQ(tasklist_fixture(file), expected) << file;
}

TEST(Tasklist, LinesThatDoNotFitAreSkipped) {
    // 0x81 followed by a space is neither UTF-8 nor a GBK character. It decodes to U+FFFD, which
    // makes the name unusable, so pid 77 ends up as "pid-77". This one byte also sends the entire
    // input through GBK, which leaves the ASCII lines unchanged.
    const std::string gbk_broken_name = "\"\x81 x.exe\",\"77\",\"Console\",\"1\",\"1 K\"\r\n";
    // Pids follow the strict number rules: "+12" counts, while " 13", "-14" and 4294967296 drop
    // their lines. A repeated pid keeps the later name, so 15 becomes "second". The endings go in
    // a fixed order, ".exe" and then ".EXE": "a.EXE.exe" loses both and becomes "a", but
    // "a.exe.EXE" loses just the last and stays "a.exe".
    const ProcessNames names =
        read_tasklist(decode_console_output("\"ok.exe\",\"+12\",\"Console\",\"1\",\"1 K\"\r\n"
                                            "\"spaced.exe  \",\" 13\",\"Console\"\r\n"
                                            "\"neg.exe\",\"-14\"\r\n"
                                            "\"big.exe\",\"4294967296\"\r\n"
                                            "\"alone.exe\"\r\n"
                                            "\"first.exe\",\"15\"\r\n"
                                            "\"second.exe\",\"15\"\r\n"
                                            "\"a.EXE.exe\",\"16\"\r\n"
                                            "\"a.exe.EXE\",\"17\"\r\n"
                                            "\"\",\"18\"\r\n"
                                            "\"  pad.exe  \",\"19\"\r\n" +
                                                gbk_broken_name,
                                            "GBK"));
    const ProcessNames expected = {{12, "ok"},     {15, "second"}, {16, "a"},     {17, "a.exe"},
                                   {18, "pid-18"}, {19, "pad"},    {77, "pid-77"}};
    EXPECT_EQ(names, expected);
}

// --- netstat --------------------------------------------------------------------------------

TEST(Netstat, EnglishOutputGroupsListenersPerProcess) {
    // Wildcard duplicates collapse, connections and waiting states are left out, a LAN address
    // and a zone-less link-local address stay, an unknown pid is named after its id, and names
    // sort without regard to case ("svchost" before "System").
    const std::string expected =
        R"([)"
        R"({"name":"Backup.Exe","pid":3300,"ports":[)"
        R"({"protocol":"udp","localIp":"127.0.0.1","port":500,"pid":3300,"process":"Backup.Exe"}]},)"
        R"({"name":"nginx","pid":2210,"ports":[)"
        R"({"protocol":"tcp","localIp":"127.0.0.1","port":80,"pid":2210,"process":"nginx"}]},)"
        R"({"name":"node","pid":5120,"ports":[)"
        R"({"protocol":"udp","localIp":"127.0.0.1","port":5353,"pid":5120,"process":"node"},)"
        R"({"protocol":"tcp","localIp":"127.0.0.1","port":8080,"pid":5120,"process":"node"}]},)"
        R"({"name":"pid-7777","pid":7777,"ports":[)"
        R"({"protocol":"tcp","localIp":"127.0.0.1","port":9000,"pid":7777,"process":"pid-7777"}]},)"
        R"({"name":"svchost","pid":1024,"ports":[)"
        R"({"protocol":"tcp","localIp":"127.0.0.1","port":135,"pid":1024,"process":"svchost"},)"
        R"({"protocol":"udp","localIp":"fe80::1c2d:3e4f:5a6b:7c8d","port":1900,"pid":1024,"process":"svchost"}]},)"
        R"({"name":"System","pid":4,"ports":[)"
        R"({"protocol":"tcp","localIp":"192.168.1.20","port":139,"pid":4,"process":"System"},)"
        R"({"protocol":"tcp","localIp":"127.0.0.1","port":445,"pid":4,"process":"System"}]})"
        R"(])";
    // Within node's group, udp 5353 comes before tcp 8080, because the port number outranks the
    // protocol.
    EXPECT_EQ(grouped_netstat("netstat_en.txt", tasklist_fixture("tasklist_en.csv")), expected);
}

TEST(Netstat, ChineseOutputReadsTheSameInGbkAndUtf8) {
    // Groups are keyed by pid, so the three svchost processes stay apart and follow each other by
    // pid. Chinese names sort after the ASCII ones, by code point: 代 (U+4EE3) before 微 (U+5FAE).
    const std::string expected =
        R"([)"
        R"({"name":"QQ音乐","pid":3312,"ports":[)"
        R"({"protocol":"udp","localIp":"127.0.0.1","port":1900,"pid":3312,"process":"QQ音乐"}]},)"
        R"({"name":"svchost","pid":1096,"ports":[)"
        R"({"protocol":"tcp","localIp":"127.0.0.1","port":135,"pid":1096,"process":"svchost"}]},)"
        R"({"name":"svchost","pid":1288,"ports":[)"
        R"({"protocol":"tcp","localIp":"127.0.0.1","port":3389,"pid":1288,"process":"svchost"}]},)"
        R"({"name":"svchost","pid":1464,"ports":[)"
        R"({"protocol":"udp","localIp":"fe80::5d2:aa1f:c3e0:91b4","port":546,"pid":1464,"process":"svchost"}]},)"
        R"({"name":"System","pid":4,"ports":[)"
        R"({"protocol":"tcp","localIp":"192.168.31.5","port":139,"pid":4,"process":"System"}]},)"
        R"({"name":"代理工具","pid":8844,"ports":[)"
        R"({"protocol":"tcp","localIp":"127.0.0.1","port":10808,"pid":8844,"process":"代理工具"}]},)"
        R"({"name":"微信","pid":6120,"ports":[)"
        R"({"protocol":"udp","localIp":"127.0.0.1","port":5353,"pid":6120,"process":"微信"}]})"
        R"(])";
    // Both captures use the same name map, so a difference between them can come only from the
    // netstat text.
    const ProcessNames names = tasklist_fixture("tasklist_zh.gbk.csv");
    EXPECT_EQ(grouped_netstat("netstat_zh.gbk.txt", names), expected);
    EXPECT_EQ(grouped_netstat("netstat_zh.utf8.txt", names), expected);
}

struct NetstatLineCase {
    const char* line;
    // Empty when the line must yield no record.
    std::vector<ListeningPort> expected;
};

TEST(Netstat, LineRules) {
    // The cases pass no process names, so each expected record carries the "pid-" fallback.
    auto rec = [](const char* proto, const char* ip, std::uint16_t port, std::uint32_t pid) {
        return std::vector<ListeningPort>{{proto, ip, port, pid, "pid-" + std::to_string(pid)}};
    };
    const NetstatLineCase cases[] = {
        {"  tcp  10.0.0.5:22  0.0.0.0:0  listen  9", rec("tcp", "10.0.0.5", 22, 9)},
        {"UDP *:5000 *:* 8", rec("udp", "127.0.0.1", 5000, 8)},
        {"UDP [::1]:1900 *:* 8", rec("udp", "127.0.0.1", 1900, 8)},
        {"UDP [fe80::1%12]:546 *:* 7", rec("udp", "fe80::1", 546, 7)},
        {"TCP 0.0.0.0:+80 0.0.0.0:0 LISTENING 3", rec("tcp", "127.0.0.1", 80, 3)},
        {"TCP 0.0.0.0:0 0.0.0.0:0 LISTENING 4", {}},
        {"UDP 0.0.0.0:0 *:* 4", {}},
        {"TCP [fe80::1] [::]:0 LISTENING 4", {}},
        {"TCP 0.0.0.0 0.0.0.0:0 LISTENING 4", {}},
        {"TCP 0.0.0.0:65536 0.0.0.0:0 LISTENING 4", {}},
        {"TCP 0.0.0.0:80 0.0.0.0:0 LISTENING", {}},
        {"TCP 0.0.0.0:80 0.0.0.0:0 SYN_SENT 5", {}},
        {"TCP 0.0.0.0:80 0.0.0.0:0 LISTENING 4294967296", {}},
        {"UDP 0.0.0.0:53 *:* x", {}},
        {"UDP 0.0.0.0:53 *:*", {}},
        {"Proto  Local Address  Foreign Address  State  PID", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_netstat(c.line, {}), c.expected) << c.line;
}

TEST(Grouping, NamesSortWithoutRegardToCaseAndPortsByNumberThenProtocol) {
    auto port = [](const char* proto, std::uint16_t p, std::uint32_t pid, const char* name) {
        return ListeningPort{proto, "127.0.0.1", p, pid, name};
    };
    // The input is out of order and holds tcp 80 twice, which must collapse to one. A plain byte
    // comparison would put "alpha" last, after "Zeta". The two Beta groups are ordered by pid as a
    // number, since as text "20" would precede "5".
    const auto groups = group_listening_ports({
        port("udp", 53, 30, "Zeta"),
        port("tcp", 53, 30, "Zeta"),
        port("tcp", 22, 30, "Zeta"),
        port("tcp", 80, 10, "alpha"),
        port("tcp", 80, 10, "alpha"),
        port("udp", 80, 10, "alpha"),
        port("tcp", 443, 20, "Beta"),
        port("tcp", 443, 5, "Beta"),
    });
    // One short string per group makes a wrong order readable in the failure output.
    std::vector<std::string> order;
    for (const auto& g : groups) {
        std::string line = g.name + "/" + std::to_string(g.pid) + ":";
        for (const auto& p : g.ports) line += " " + p.protocol + std::to_string(p.port);
        order.push_back(line);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"alpha/10: tcp80 udp80", "Beta/5: tcp443",
                                               "Beta/20: tcp443", "Zeta/30: tcp22 tcp53 udp53"}));
}

// --- ipconfig -------------------------------------------------------------------------------

TEST(Ipconfig, EnglishOutputListsEachAddressOnceUnderItsAdapter) {
    // The loopback adapter's 127.0.0.1, the autoconfiguration address, the Wi-Fi duplicate and
    // the malformed values of the VPN adapter are all left out.
    EXPECT_EQ(ipconfig_fixture("ipconfig_en.txt"),
              R"([{"ip":"127.0.0.1","name":"本机回环"},)"
              R"({"ip":"192.168.1.20","name":"Ethernet adapter Ethernet"},)"
              R"({"ip":"192.168.56.1","name":"Ethernet adapter VirtualBox Host-Only Network"},)"
              R"({"ip":"10.8.0.6","name":"PPP adapter Office VPN"}])");
}

TEST(Ipconfig, ChineseOutputReadsTheSameInGbkAndUtf8) {
    // The last piece uses the delimiter x because its text contains )" after WSL, which would end
    // a plain raw string early.
    const std::string expected = R"([{"ip":"127.0.0.1","name":"本机回环"},)"
                                 R"({"ip":"192.168.31.5","name":"以太网适配器 以太网"},)"
                                 R"x({"ip":"172.28.16.1","name":"以太网适配器 vEthernet (WSL)"}])x";
    EXPECT_EQ(ipconfig_fixture("ipconfig_zh.gbk.txt"), expected);
    EXPECT_EQ(ipconfig_fixture("ipconfig_zh.utf8.txt"), expected);
}

struct IpconfigCase {
    const char* label;
    std::string bytes;
    // Holds only what follows the loopback entry, which the test adds itself.
    std::vector<LocalAddress> after_loopback;
};

TEST(Ipconfig, HeadingAndValueRules) {
    const IpconfigCase cases[] = {
        {"address before any heading", "   IPv4 Address. . : 10.1.1.1\r\n", {{"10.1.1.1", "网卡"}}},
        {"unusable heading named by its position",
         "A:\r\nB:\r\n\x81 :\r\n   IPv4 Address. . : 10.1.1.3\r\n",
         {{"10.1.1.3", "网卡3"}}},
        {"every trailing colon goes",
         "Tunnel adapter X::\r\n  IPv4 Address: 10.1.1.4\r\n",
         {{"10.1.1.4", "Tunnel adapter X"}}},
        {"indented line is no heading",
         "Eth:\r\n  Other:\r\n  IPv4 Address: 10.1.1.5\r\n",
         {{"10.1.1.5", "Eth"}}},
        {"address line without colon", "  IPv4 Address 10.1.1.6\r\n", {}},
        {"value cut at white space",
         "  IPv4 Address: .. 10.1.1.7 (dup)\r\n",
         {{"10.1.1.7", "网卡"}}},
        {"cut at a full-width space too",
         "  IPv4 Address: 10.1.1.8\xE3\x80\x80(Preferred)\r\n",
         {{"10.1.1.8", "网卡"}}},
        {"white space other than a plain space right after the leaders cuts to nothing",
         "  IPv4 Address. . . : .\t10.1.1.9\r\n",
         {}},
        {"part above 255", "  IPv4 Address: 10.1.1.256\r\n", {}},
        {"three parts", "  IPv4 Address: 10.1.1\r\n", {}},
        {"empty part", "  IPv4 Address: 10..1.1\r\n", {}},
        {"no address at all", "Windows IP Configuration\r\n\r\n", {}},
    };
    for (const auto& c : cases) {
        // The loopback entry comes first even when the text holds no address.
        std::vector<LocalAddress> expected = {{"127.0.0.1", "本机回环"}};
        expected.insert(expected.end(), c.after_loopback.begin(), c.after_loopback.end());
        EXPECT_EQ(read_ipconfig(decode_console_output(c.bytes, "GBK")), expected) << c.label;
    }
}

}  // namespace
}  // namespace tovra::probes
