// Strict reading of the platform's records and their front-end layout.
#include <gtest/gtest.h>

#include "cloud/wire.hpp"

namespace tovra {
namespace {

// Row shared by the three reading tests. `valid` covers parsing alone, while the rules on the
// values themselves are tested through check_allocate_wire. `text` is a std::string because some
// rows are joined together at run time.
struct WireCase {
    const char* label;
    std::string text;
    bool valid;
};

// A record may arrive as an object with named keys or as an array whose positions stand for the
// fields: lease id, port, protocol, server address, server port, proxy name, status. The object
// form tolerates unknown keys but not repeated ones. The array form has no names to go by, so
// exactly seven elements are needed: six and eight both fail. Port 65535 is the largest a 16-bit
// port can hold, and a server port of 0 still parses.
TEST(AllocateWireRead, AcceptsObjectOrArrayAndRefusesEverythingElse) {
    const WireCase cases[] = {
        {"object, extra key ignored",
         R"({"lease_id":"L","port":65535,"protocol":"tcp","server_addr":"s","server_port":0,"proxy_name":"n","status":"ok","x":[1]})",
         true},
        {"array in field order", R"(["L",1,"tcp","s",7000,"n","ok"])", true},
        {"array too short", R"(["L",1,"tcp","s",7000,"n"])", false},
        {"array too long", R"(["L",1,"tcp","s",7000,"n","ok",1])", false},
        {"duplicate key",
         R"({"lease_id":"L","lease_id":"M","port":1,"protocol":"tcp","server_addr":"s","server_port":0,"proxy_name":"n","status":"ok"})",
         false},
        {"port negative",
         R"({"lease_id":"L","port":-1,"protocol":"tcp","server_addr":"s","server_port":0,"proxy_name":"n","status":"ok"})",
         false},
        {"port as string",
         R"({"lease_id":"L","port":"1","protocol":"tcp","server_addr":"s","server_port":0,"proxy_name":"n","status":"ok"})",
         false},
        {"lease id null",
         R"({"lease_id":null,"port":1,"protocol":"tcp","server_addr":"s","server_port":0,"proxy_name":"n","status":"ok"})",
         false},
        {"second value", R"(["L",1,"tcp","s",7000,"n","ok"] [])", false},
        {"whitespace around", " \n[\"L\",1,\"tcp\",\"s\",7000,\"n\",\"ok\"]\t ", true},
    };
    for (const auto& tc : cases) {
        auto r = parse_allocate_wire(tc.text);
        // The error text is read only when parsing failed, so an unexpected refusal prints its
        // reason next to the label.
        EXPECT_EQ(r.ok(), tc.valid) << tc.label << (r ? "" : ": " + r.error());
    }
    // The reply uses snake_case keys or bare positions, while the front end gets camelCase keys in
    // a fixed order. Comparing the whole compact string pins names, order and number formatting
    // together, so renaming or moving one key fails here.
    auto r = parse_allocate_wire(R"(["L",1,"tcp","s",7000,"n","ok"])");
    ASSERT_TRUE(r);
    EXPECT_EQ(
        dump_compact(to_json(*r)),
        R"({"leaseId":"L","port":1,"protocol":"tcp","serverAddr":"s","serverPort":7000,"proxyName":"n","status":"ok"})");
}

TEST(AllocateWireCheck, ServerAddressIsAHostNameOrAnIpAddress) {
    const std::pair<std::string, bool> cases[] = {
        {"frps.example.net", true},
        {"a-1.b2", true},
        {"localhost", true},
        {"127.0.0.1", true},
        {"255.255.255.255", true},
        {"::1", true},
        {"::", true},
        {"fe80::1:2", true},
        {"1:2:3:4:5:6:7:8", true},
        {"::ffff:192.0.2.1", true},
        {"", false},
        {"256.1.1.1", false},
        {"1.2.3", false},
        {"010.0.0.1", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},
        {"[::1]", false},
        {"fe80::1%eth0", false},
        {"127.0.0.1:7000", false},
        {"-frps.net", false},
        {"frps..net", false},
        {"frps.net.", false},
        {"frps net", false},
        {"frps_1.net", false},
        {"例子.中国", false},
        {"x\"\nlog.to = \"/home/u/.bashrc", false},
        {"{{ .Envs.TOVRA_FRPC_ADMIN_PASSWORD }}", false},
        {std::string(64, 'a') + ".net", false},
        {std::string(63, 'a') + ".net", true},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(is_server_address(text), valid) << text;
}

TEST(AllocateWireCheck, RefusesValuesThatAreNotWhatTheyClaim) {
    // Builds a record that passes unless an argument spoils it, so each row below shows just the
    // value under test. The braces fill AllocateWire by position, so a change to its field order
    // must be matched here.
    auto wire = [](std::string server_addr, std::string proxy_name, std::uint16_t port = 31000,
                   std::string lease_id = "L1") {
        return AllocateWire{std::move(lease_id),   port,    "tcp", std::move(server_addr), 7000,
                            std::move(proxy_name), "active"};
    };
    // An empty expected string means the record is accepted. An empty server address passes this
    // check although is_server_address refuses an empty string, so the check must treat emptiness
    // before asking for a valid address. The message quotes a bad address such as `evil host`, but
    // leaves it out when it contains a line break, which keeps the message on one line. U+0085 and
    // U+2028 count as line breaks alongside the ASCII control characters and 0x7f.
    const std::pair<AllocateWire, std::string> cases[] = {
        {wire("127.0.0.1", "web"), ""},
        {wire("", ""), ""},
        {wire("frps.example.net", "{{ .Envs.X }} 名字"), ""},  // the generator escapes braces
        {wire("127.0.0.1", "web", 0), "分配端口失败: 平台返回的端口 0 无效"},
        {wire("evil host", "web"),
         "分配端口失败: 平台返回的服务器地址「evil host」不是有效的主机名或 IP 地址"},
        {wire("a\nb", "web"), "分配端口失败: 平台返回的服务器地址不是有效的主机名或 IP 地址"},
        {wire("127.0.0.1", "web\nlog.to"), "分配端口失败: 平台返回的隧道名称含有控制字符或换行"},
        {wire("127.0.0.1", "web\u0085"), "分配端口失败: 平台返回的隧道名称含有控制字符或换行"},
        {wire("127.0.0.1", "web\u2028"), "分配端口失败: 平台返回的隧道名称含有控制字符或换行"},
        {wire("127.0.0.1", "web\x7f"), "分配端口失败: 平台返回的隧道名称含有控制字符或换行"},
        {wire("127.0.0.1", "web", 1, "L\r1"), "分配端口失败: 平台返回的租约编号含有控制字符或换行"},
    };
    for (const auto& [w, error] : cases) {
        // The second argument is the name the tunnel already has. `mine` matches none of the names
        // in the table, so each of them is judged as a new one.
        auto st = check_allocate_wire(w, "mine");
        EXPECT_EQ(st.ok() ? "" : st.error(), error) << w.server_addr << " / " << w.proxy_name;
    }
    // A name the tunnel already has is handed back, not introduced, whatever it holds.
    EXPECT_TRUE(check_allocate_wire(wire("127.0.0.1", "a\nb"), "a\nb").ok());
}

// A list is accepted whole or not at all; no element is skipped to save the others. Only id, kind,
// title and content are required. The optional fields may be absent, yet a null or a value of the
// wrong type is still an error, so `pinned` given as 1 is not read as true. Negative ids are
// allowed and equal ids are not merged.
TEST(AnnouncementsRead, OneBadElementFailsTheWholeList) {
    const std::string good = R"({"id":-5,"kind":"k","title":"t","content":"c"})";
    const WireCase cases[] = {
        {"empty list", "[]", true},
        {"defaults and array form", "[" + good + R"(,[9,"k","t","c","1.0",true,true,false])" + "]",
         true},
        {"same id twice kept", "[" + good + "," + good + "]", true},
        {"a single object", good, false},
        {"element without content", R"([{"id":1,"kind":"k","title":"t"}])", false},
        {"linked_version null",
         R"([{"id":1,"kind":"k","title":"t","content":"c","linked_version":null}])", false},
        {"pinned as number", R"([{"id":1,"kind":"k","title":"t","content":"c","pinned":1}])",
         false},
        {"id fractional", R"([{"id":1.5,"kind":"k","title":"t","content":"c"}])", false},
    };
    for (const auto& tc : cases) {
        auto r = parse_announcements(tc.text);
        EXPECT_EQ(r.ok(), tc.valid) << tc.label << (r ? "" : ": " + r.error());
    }
    // The array form orders the last three flags as pinned, popup, published, while the output
    // puts published first. The input `true,true,false` therefore has to come out as published
    // false, pinned true, popup true; a mix-up of the two orders shows up here.
    auto r = parse_announcements("[" + good + R"(,[9,"k","t","c","1.0",true,true,false])" + "]");
    ASSERT_TRUE(r);
    // The size has to be asserted before elements 0 and 1 are used, since indexing past the end
    // would be undefined.
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(
        dump_compact(to_json((*r)[0])),
        R"({"id":-5,"title":"t","content":"c","kind":"k","linkedVersion":"","published":false,"pinned":false,"popup":false})");
    EXPECT_EQ(
        dump_compact(to_json((*r)[1])),
        R"({"id":9,"title":"t","content":"c","kind":"k","linkedVersion":"1.0","published":false,"pinned":true,"popup":true})");
}

TEST(UpdateCheckRead, NullOnlyWhereAllowedAndRangesChecked) {
    // `latest` and `message` may be null or absent; null in `force_update` or `platform` is
    // refused, although both may be left out. A nested `latest` needs just id and version as an
    // object, but all twelve positions as an array.
    const WireCase cases[] = {
        {"minimal", R"({"update_available":false,"current_version":"0.1.5"})", true},
        {"latest null, message null",
         R"({"update_available":true,"current_version":"1","latest":null,"message":null})", true},
        {"latest minimal",
         R"({"update_available":true,"current_version":"1","latest":{"id":2,"version":"2"}})",
         true},
        {"latest as an array of every field",
         R"({"update_available":true,"current_version":"1","latest":[2,"2","linux","","t","c","f",9,"ab",false,true,""]})",
         true},
        {"latest as an array shorter than its table",
         R"({"update_available":true,"current_version":"1","latest":[2,"2","linux"]})", false},
        {"reply as an array shorter than its table", R"([false,"1"])", false},
        {"latest without id",
         R"({"update_available":true,"current_version":"1","latest":{"version":"2"}})", false},
        {"file_size negative",
         R"({"update_available":true,"current_version":"1","latest":{"id":2,"version":"2","file_size":-1}})",
         false},
        {"platform null",
         R"({"update_available":true,"current_version":"1","latest":{"id":2,"version":"2","platform":null}})",
         false},
        {"force_update null",
         R"({"update_available":true,"current_version":"1","force_update":null})", false},
        {"current_version missing", R"({"update_available":true})", false},
        {"second object", R"({"update_available":false,"current_version":"1"}{})", false},
    };
    for (const auto& tc : cases) {
        auto r = parse_update_check(tc.text);
        EXPECT_EQ(r.ok(), tc.valid) << tc.label << (r ? "" : ": " + r.error());
    }

    // Absent optional values are still written out: `latest` and `message` as null and
    // `forceUpdate` as false, so the front end finds the same five keys in each reply.
    auto minimal = parse_update_check(R"({"update_available":false,"current_version":"0.1.5"})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(
        dump_compact(to_json(*minimal)),
        R"({"updateAvailable":false,"currentVersion":"0.1.5","latest":null,"forceUpdate":false,"message":null})");

    // The keys arrive in reverse order to show that the output order does not depend on the input.
    // The file size is 2^64 - 1, the largest unsigned 64-bit value; passing through a signed
    // integer or a double would change its digits.
    auto full = parse_update_check(
        R"({"message":"m","force_update":true,"latest":{"download_url":"u","published":true,"force_update":true,"sha256":"ab","file_size":18446744073709551615,"file_name":"f","changelog":"c","title":"t","channel":"stable","platform":"linux","version":"2.0","id":7},"current_version":"1","update_available":true})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(
        dump_compact(to_json(*full)),
        R"({"updateAvailable":true,"currentVersion":"1","latest":{"id":7,"version":"2.0","platform":"linux","channel":"stable","title":"t","changelog":"c","fileName":"f","fileSize":18446744073709551615,"sha256":"ab","forceUpdate":true,"published":true,"downloadUrl":"u"},"forceUpdate":true,"message":"m"})");
}

}  // namespace
}  // namespace tovra
