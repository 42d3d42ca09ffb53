/*
 * Checks the text that render_frpc_toml produces from a client configuration, or the reason it
 * gives for refusing. The fixed parts are compared literally, from the header through the optional
 * auth table to one table for each enabled tunnel. The later tests put quotes, line breaks and
 * template braces into the string fields, then read the text back to show that each value returns
 * unchanged and adds no keys. The two helpers supply a plain starting configuration that each test
 * alters.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "config/frpc_toml.hpp"
#include "support/toml_lines.hpp"

namespace tovra {
namespace {

// Makes a tunnel that differs only in name, switch and remote port. Pass 0 as `remote` for a
// tunnel that has not been given a port; rendering refuses that if the tunnel is enabled.
ProxyRule tunnel(std::string name, bool enabled, std::uint16_t remote) {
    ProxyRule p;
    p.name = std::move(name);
    p.type = "tcp";
    p.local_ip = "127.0.0.1";
    p.local_port = 22;
    p.remote_port = remote;
    p.enabled = enabled;
    return p;
}

// Has no tunnels on purpose. Rendering fails without at least one enabled tunnel, so each test
// must add its own before it uses the text.
ClientConfig base() {
    ClientConfig c;
    c.server_addr = "127.0.0.1";
    c.server_port = 7000;
    c.web_port = 7400;
    return c;
}

// What is rendered for base() before the first table. The credentials appear as references to
// environment variables, so the admin user and password are not stored in the file. The closing
// blank line belongs to the header, so expected tables can be appended directly.
constexpr const char* kHeader =
    "serverAddr = \"127.0.0.1\"\n"
    "serverPort = 7000\n"
    "\n"
    "log.level = \"info\"\n"
    "log.to = \"console\"\n"
    "log.disablePrintColor = true\n"
    "\n"
    "webServer.addr = \"127.0.0.1\"\n"
    "webServer.port = 7400\n"
    "webServer.user = \"{{ .Envs.TOVRA_FRPC_ADMIN_USER }}\"\n"
    "webServer.password = \"{{ .Envs.TOVRA_FRPC_ADMIN_PASSWORD }}\"\n"
    "\n";

TEST(FrpcToml, DisabledTunnelsAreNeitherWrittenNorExamined) {
    ClientConfig c = base();
    // The switched-off tunnel has remote port 0, which would be refused in an enabled one. Success
    // therefore shows that it is skipped before its port is looked at.
    c.proxies = {tunnel("off", false, 0), tunnel("ssh", true, 30022)};
    auto text = render_frpc_toml(c);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::string(kHeader) +
                         "[[proxies]]\n"
                         "name = \"ssh\"\n"
                         "type = \"tcp\"\n"
                         "localIP = \"127.0.0.1\"\n"
                         "localPort = 22\n"
                         "remotePort = 30022\n"
                         "\n");
    EXPECT_EQ(*render_frpc_toml(c), *text) << "same input, byte-identical text";
}

// In TOML a key belongs to the last table header above it. `[auth]` has to follow all top-level
// settings, or they would become keys of that table.
TEST(FrpcToml, TokenIsTrimmedAndPlacedAfterTheTopLevelSettings) {
    ClientConfig c = base();
    c.proxies = {tunnel("ssh", true, 1)};
    c.token = "  s3cret \t";
    auto text = render_frpc_toml(c);
    ASSERT_TRUE(text);
    const std::string expected =
        std::string(kHeader) + "[auth]\ntoken = \"s3cret\"\n\n[[proxies]]\n";
    EXPECT_EQ(text->substr(0, expected.size()), expected);
    // A token of nothing but spaces is empty after trimming and counts as no token, so the whole
    // table is left out and not written with an empty value.
    c.token = "   ";
    EXPECT_EQ(render_frpc_toml(c)->find("[auth]"), std::string::npos);
}

TEST(FrpcToml, Refusals) {
    ClientConfig c = base();
    c.proxies = {tunnel("a", false, 1)};
    EXPECT_EQ(render_frpc_toml(c).error(), "请至少启用一条隧道");
    // Tunnel `a` is fine, while `b\"` and `c` both lack a port, so the message shows which one is
    // reported. The name appears there as the user typed it, since escaping belongs to the file
    // and not to messages.
    c.proxies = {tunnel("a", true, 1), tunnel("b\\\"", true, 0), tunnel("c", true, 0)};
    EXPECT_EQ(render_frpc_toml(c).error(),
              "隧道「b\\\"」尚未分配远程端口，请稍候自动申请完成后再启动")
        << "names the first enabled tunnel without a port, unescaped";
}

TEST(FrpcToml, WebTypesRunAsTcpOnTheirLeasedPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"tcp", "tcp"}, {"udp", "udp"}, {"http", "tcp"}, {"https", "tcp"}};
    for (const auto& [stored, written] : cases) {
        SCOPED_TRACE(stored);
        ClientConfig c = base();
        c.proxies = {tunnel("web", true, 30080)};
        c.proxies[0].type = stored;
        auto text = render_frpc_toml(c);
        ASSERT_TRUE(text) << text.error();
        // The search text continues into the `localIP` key, so the type must be closed and
        // followed directly by the next line. Looking for the type alone would not pin that.
        EXPECT_NE(text->find(std::string("type = \"") + written + "\"\nlocalIP"),
                  std::string::npos);
        EXPECT_NE(text->find("remotePort = 30080\n"), std::string::npos);
    }
}

TEST(FrpcToml, EscapesEveryStringSoNoValueCanAddKeys) {
    ClientConfig c = base();
    c.server_addr = "evil\"\n[[proxies]]\nname = \"x";
    c.frpc_log_level = "info\r\n";
    ProxyRule p = tunnel("back\\slash \"quoted\"\ttab\x01\x7f", true, 5);
    c.proxies = {p};
    auto text = render_frpc_toml(c);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("serverAddr = \"evil\\\"\\n[[proxies]]\\nname = \\\"x\"\n"),
              std::string::npos)
        << *text;
    EXPECT_NE(text->find("log.level = \"info\\r\\n\"\n"), std::string::npos);
    EXPECT_NE(text->find("name = \"back\\\\slash \\\"quoted\\\"\ttab\\u0001\\u007F\"\n"),
              std::string::npos)
        << *text;
    // Exactly one table header for the one enabled tunnel.
    std::size_t count = 0;
    // A header counts only at the start of a line and with a real newline after it. The copy
    // inside the server address had its line breaks turned into backslash and n, so it matches
    // neither condition and the count stays at 1.
    for (std::size_t pos = 0; (pos = text->find("[[proxies]]\n", pos)) != std::string::npos; ++pos)
        if (pos == 0 || (*text)[pos - 1] == '\n') ++count;
    EXPECT_EQ(count, 1u);
}

// frp renders the file as a Go template before reading it, so no value may carry "{{": every
// string field holds each hostile text in turn, and the file must still read back as exactly
// those values, with TOVRA's two credential references the only template actions in it.
TEST(FrpcToml, NoValueReachesFrpsTemplateEngine) {
    const std::string hostile[] = {
        "{{ .Envs.TOVRA_FRPC_ADMIN_PASSWORD }}",
        "web {{",
        "{{printf `%c` 34}}",
        "}}{{- /* */ -}}{",
        "{{.Envs}}",
        "$(id>x)",
        "a\nlog.to = \"/home/u/.bashrc\"\n[[proxies]]",
        "\"; rm -rf ~ #",
        "\\u007B literal",
    };
    for (const std::string& value : hostile) {
        SCOPED_TRACE(value);
        ClientConfig c = base();
        c.server_addr = value;
        c.frpc_log_level = value;
        c.token = value;
        // The plain tunnel comes first so that the altered one has index 1, and a value that broke
        // out of its string would disturb the order or number of the tables.
        c.proxies = {tunnel("plain", true, 1), tunnel(value, true, 2)};
        c.proxies[1].type = value;
        c.proxies[1].local_ip = value;
        auto text = render_frpc_toml(c);
        ASSERT_TRUE(text) << text.error();

        const std::string user = "webServer.user = \"{{ .Envs.TOVRA_FRPC_ADMIN_USER }}\"\n";
        const std::string password =
            "webServer.password = \"{{ .Envs.TOVRA_FRPC_ADMIN_PASSWORD }}\"\n";
        // The positions of the two genuine references are looked up first. The lists below must
        // then hold exactly these two: `{{` sits 18 characters into the user line and 22 into the
        // password line, and a further pair anywhere would lengthen the list.
        const std::size_t at_user = text->find(user);
        const std::size_t at_password = text->find(password);
        ASSERT_NE(at_user, std::string::npos);
        ASSERT_NE(at_password, std::string::npos);
        EXPECT_EQ(testing::delimiters(*text, "{{"),
                  (std::vector<std::size_t>{at_user + user.find("{{"),
                                            at_password + password.find("{{")}));
        EXPECT_EQ(testing::delimiters(*text, "}}"),
                  (std::vector<std::size_t>{at_user + user.find("}}"),
                                            at_password + password.find("}}")}));

        auto entries = testing::read_toml_lines(*text);
        ASSERT_TRUE(entries) << *text;
        // Finds a value by table, position and key; index -1 stands for entries outside an array
        // of tables. A missing key gives a marker text instead of ending the test, so the failed
        // comparison shows which one was absent.
        auto value_of = [&](const std::string& table, int index, const std::string& key) {
            for (const auto& e : *entries)
                if (e.table == table && e.index == index && e.key == key) return e.value;
            return std::string("<missing>");
        };
        EXPECT_EQ(value_of("", -1, "serverAddr"), value);
        EXPECT_EQ(value_of("", -1, "log.level"), value);
        // The token is the one value trimmed on the way out, so the expectation has to be trimmed
        // as well.
        EXPECT_EQ(value_of("auth", -1, "token"), text::trim(value));
        EXPECT_EQ(value_of("proxies", 0, "name"), "plain");
        EXPECT_EQ(value_of("proxies", 1, "name"), value);
        EXPECT_EQ(value_of("proxies", 1, "type"), value);
        EXPECT_EQ(value_of("proxies", 1, "localIP"), value);
        // Ten entries stand outside the tunnels: nine top-level settings and the token. Each of
        // the two tunnels adds name, type, localIP, localPort and remotePort, which makes 20. A
        // new setting in the output means changing this number.
        EXPECT_EQ(entries->size(), 10u + 2 * 5) << "no key added, none lost";
    }

    ClientConfig c = base();
    c.proxies = {tunnel("{{ .Envs.TOVRA_FRPC_ADMIN_PASSWORD }}", true, 1)};
    EXPECT_NE(render_frpc_toml(c)->find(
                  "name = \"\\u007B\\u007B .Envs.TOVRA_FRPC_ADMIN_PASSWORD \\u007D\\u007D\"\n"),
              std::string::npos);
}

}  // namespace
}  // namespace tovra
