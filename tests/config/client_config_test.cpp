#include <gtest/gtest.h>

#include "config/client_config.hpp"
#include "support/param_name.hpp"

namespace tovra {
namespace {

// The smallest text the reader accepts, as these two keys are the only required ones at the top
// level. The refusal cases add a single fault to it, so the failure can come from nothing else.
constexpr const char* kMinimal = R"({"serverAddr":"1.2.3.4","serverPort":7000})";

// The one tunnel carries just its four required keys, so the optional ones show their defaults as
// well. A remote port of 0 together with an empty lease id is the state of a tunnel that has no
// port yet.
TEST(ClientConfigRead, AbsentKeysTakeTheirDefaults) {
    auto c = parse_client_config(
        R"({"serverAddr":"a","serverPort":1,"proxies":[{"name":"n","type":"tcp","localIp":"x","localPort":80}]})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->token, "");
    EXPECT_EQ(c->web_port, 7400);
    EXPECT_EQ(c->api_base, default_api_base());
    EXPECT_EQ(c->api_token, "qubo-wyx-reservekit-ham");
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    // The rest of the id is generated and cannot be compared with a fixed text.
    EXPECT_EQ(c->client_id.rfind("tovra-", 0), 0u);
    EXPECT_TRUE(c->log_wrap);
    EXPECT_FALSE(c->autostart);
    EXPECT_TRUE(c->bypass_proxy);
    EXPECT_EQ(c->frpc_log_level, "info");
    EXPECT_EQ(c->theme, "system");
    EXPECT_TRUE(c->desktop_alerts) << "files from before the setting keep alerts on";
    ASSERT_EQ(c->proxies.size(), 1u);
    const ProxyRule& p = c->proxies[0];
    EXPECT_EQ(p.remote_port, 0);
    EXPECT_EQ(p.lease_id, "");
    EXPECT_TRUE(p.enabled) << "a tunnel without `enabled` counts as switched on";
    EXPECT_EQ(p.remark, "");
}

// An unknown key does not make the file unusable, but it is lost at the next save because the
// configuration keeps no copy of it.
TEST(ClientConfigRead, MissingProxiesIsAnEmptyListAndUnknownKeysAreDropped) {
    auto c = parse_client_config(R"({"serverAddr":"a","serverPort":1,"extra":{"x":[1,2]}})");
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->proxies.empty());
    EXPECT_EQ(to_pretty_json(*c).find("extra"), std::string::npos);
}

// Each row becomes a test of its own, so one form that is wrongly accepted does not hide the
// others.
struct UnusableCase {
    const char* label;
    std::string text;
};

class ClientConfigUnusable : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(ClientConfigUnusable, IsRefusedAsAWhole) {
    auto c = parse_client_config(GetParam().text);
    EXPECT_FALSE(c) << GetParam().label;
}

// Ports must be written as integers: 7000.0 is refused although its value is whole, and 70000
// exceeds the 16-bit limit of 65535. In the invalid UTF-8 row, 0xC3 announces a two-byte character
// but 0x28 is not a continuation byte. Repeated keys are refused inside a tunnel as well as at the
// top level. gtest needs the names produced by the last argument to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Forms, ClientConfigUnusable,
    ::testing::Values(
        UnusableCase{"byte-order mark", std::string("\xEF\xBB\xBF") + kMinimal},
        UnusableCase{"second value after the object", std::string(kMinimal) + " {}"},
        UnusableCase{"trailing garbage", std::string(kMinimal) + " x"},
        UnusableCase{"duplicate top-level key",
                     R"({"serverAddr":"a","serverAddr":"b","serverPort":1})"},
        UnusableCase{
            "duplicate key inside a tunnel",
            R"({"serverAddr":"a","serverPort":1,"proxies":[{"name":"n","name":"m","type":"t","localIp":"x","localPort":1}]})"},
        UnusableCase{"port 70000", R"({"serverAddr":"a","serverPort":70000})"},
        UnusableCase{"negative port", R"({"serverAddr":"a","serverPort":-1})"},
        UnusableCase{"fractional port", R"({"serverAddr":"a","serverPort":7000.5})"},
        UnusableCase{"port written as float", R"({"serverAddr":"a","serverPort":7000.0})"},
        UnusableCase{"port as string", R"({"serverAddr":"a","serverPort":"7000"})"},
        UnusableCase{"missing serverAddr", R"({"serverPort":7000})"},
        UnusableCase{"missing serverPort", R"({"serverAddr":"a"})"},
        UnusableCase{"null serverAddr", R"({"serverAddr":null,"serverPort":1})"},
        UnusableCase{
            "tunnel without name",
            R"({"serverAddr":"a","serverPort":1,"proxies":[{"type":"t","localIp":"x","localPort":1}]})"},
        UnusableCase{"boolean as string", R"({"serverAddr":"a","serverPort":1,"logWrap":"true"})"},
        UnusableCase{"proxies not an array", R"({"serverAddr":"a","serverPort":1,"proxies":{}})"},
        UnusableCase{"top-level array", R"([1,2])"},
        UnusableCase{"invalid UTF-8 in a string",
                     std::string("{\"serverAddr\":\"\xC3\x28\",\"serverPort\":1}")},
        UnusableCase{"empty text", ""}, UnusableCase{"comment", std::string("// c\n") + kMinimal}),
    testing::LabelName());

// The reason travels to the user (an argument error, the unreadable file's notice), so it names
// the field and, inside the tunnel list, the tunnel's position.
TEST(ClientConfigRead, TheReasonNamesTheFieldAndTheTunnel) {
    // Tunnel positions count from zero, so the second tunnel, which lacks its local port, is
    // reported as `proxies[1]`. Faults at the top level carry no such prefix.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"serverPort":1})", "missing field `serverAddr`"},
        {R"({"serverAddr":"a","serverPort":1,"clientId":7})",
         "invalid value: 7, expected a string for field `clientId`"},
        {R"({"serverAddr":"a","serverPort":1,"proxies":"x"})",
         "invalid type: string, expected an array for field `proxies`"},
        {R"({"serverAddr":"a","serverPort":1,"proxies":[)"
         R"({"name":"n","type":"t","localIp":"x","localPort":1},{"name":"m","type":"t","localIp":"x"}]})",
         "proxies[1]: missing field `localPort`"},
    };
    for (const auto& [text, reason] : cases) {
        auto c = parse_client_config(text);
        ASSERT_FALSE(c) << text;
        EXPECT_EQ(c.error(), reason) << text;
    }
}

TEST(ClientConfigWrite, ExactFileLayout) {
    ClientConfig c;
    c.server_addr = "frps.例子";
    c.server_port = 7000;
    c.web_port = 7400;
    c.api_base = "http://127.0.0.1:18620";
    c.api_token = "t";
    c.client_id = "tovra-1";
    c.desktop_alerts = false;
    ProxyRule p;
    p.name = "网站";
    p.type = "http";
    p.local_ip = "127.0.0.1";
    p.local_port = 80;
    p.remote_port = 30001;
    p.lease_id = "L1";
    p.enabled = false;
    p.remark = "say \"hi\"";
    c.proxies = {p};
    const std::string expected = R"({
  "serverAddr": "frps.例子",
  "serverPort": 7000,
  "token": "",
  "webPort": 7400,
  "proxies": [
    {
      "name": "网站",
      "type": "http",
      "localIp": "127.0.0.1",
      "localPort": 80,
      "remotePort": 30001,
      "leaseId": "L1",
      "enabled": false,
      "remark": "say \"hi\""
    }
  ],
  "apiBase": "http://127.0.0.1:18620",
  "apiToken": "t",
  "clientId": "tovra-1",
  "logWrap": true,
  "autostart": false,
  "hideWindowAtLogon": false,
  "bypassProxy": true,
  "frpcLogLevel": "info",
  "theme": "system",
  "desktopAlerts": false
})";
    EXPECT_EQ(to_pretty_json(c), expected);

    c.proxies.clear();
    EXPECT_NE(to_pretty_json(c).find("\"proxies\": [],"), std::string::npos);

    auto back = parse_client_config(expected);
    ASSERT_TRUE(back) << back.error();
    c.proxies = {p};
    EXPECT_EQ(*back, c);
}

// The language is the one key written only once chosen: a file from before it, or from a user who
// never chose, comes back byte for byte; a choice is kept; a code this build does not speak reads
// as no choice (the system's language), not as an unusable file.
TEST(ClientConfigLanguage, AbsentStaysAbsentAndAChoiceRoundTrips) {
    auto plain = parse_client_config(kMinimal);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->language);
    // The first write includes the client id and the other defaults the reader filled in. Reading
    // that text leaves nothing more to fill, so the second write must match it exactly.
    const std::string written = to_pretty_json(*plain);
    EXPECT_EQ(written.find("language"), std::string::npos);
    auto again = parse_client_config(written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(to_pretty_json(*again), written);

    ClientConfig chosen = *plain;
    chosen.language = "en";
    const std::string with = to_pretty_json(chosen);
    // The search text runs from the key before it to the closing brace, which proves that the
    // language is the last key in the file.
    EXPECT_NE(with.find("\"desktopAlerts\": true,\n  \"language\": \"en\"\n}"), std::string::npos)
        << with;
    auto back = parse_client_config(with);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->language, std::optional<std::string>("en"));
    EXPECT_EQ(*back, chosen);

    // Only the code is unknown here, not the type, so the rest of the configuration survives and
    // the language counts as not chosen.
    auto unknown = parse_client_config(R"({"serverAddr":"a","serverPort":1,"language":"fr"})");
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_FALSE(unknown->language);
    EXPECT_FALSE(parse_client_config(R"({"serverAddr":"a","serverPort":1,"language":7})"))
        << "a wrong type is refused like any other field's";
}

// A file from before the setting loads and saves unchanged; a chosen program travels whole.
TEST(ClientConfigFrpcProgram, AbsentStaysAbsentAndAChoiceRoundTrips) {
    auto plain = parse_client_config(kMinimal);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->frpc_program);
    EXPECT_EQ(to_pretty_json(*plain).find("frpcProgram"), std::string::npos);

    ClientConfig chosen = *plain;
    chosen.frpc_program = "C:\\运维\\frpc.exe";
    auto back = parse_client_config(to_pretty_json(chosen));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, chosen);
    EXPECT_FALSE(parse_client_config(R"({"serverAddr":"a","serverPort":1,"frpcProgram":1})"));
}

// The supplied tunnel starts switched off, so a new installation exposes nothing until the user
// enables it. Two calls in a row must give different client ids, so an id cannot depend on the
// clock alone.
TEST(ClientConfigDefaults, FactoryConfigurationAndFreshIds) {
    ClientConfig a = default_config();
    ClientConfig b = default_config();
    EXPECT_EQ(a.server_addr, "127.0.0.1");
    EXPECT_EQ(a.server_port, 7000);
    ASSERT_EQ(a.proxies.size(), 1u);
    EXPECT_EQ(a.proxies[0], default_proxy());
    EXPECT_FALSE(a.proxies[0].enabled);
    EXPECT_EQ(a.proxies[0].local_port, 22);
    EXPECT_NE(a.client_id, b.client_id) << "two ids made in the same millisecond must differ";
}

}  // namespace
}  // namespace tovra
