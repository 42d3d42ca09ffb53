// Generates frpc.toml from arbitrary configurations. frp renders the file as a Go template before
// it reads the TOML, so the only "{{" and "}}" in it may be the two credential references; and
// the file must read back, line by line, as exactly the values it was made from, with no key
// added or lost whatever the strings hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "config/frpc_toml.hpp"
#include "support/toml_lines.hpp"

namespace {

using tovra::testing::TomlEntry;

std::string some_text(FuzzedDataProvider& in) {
    // Mostly short strings; the alphabet of the interesting cases is small enough that libFuzzer
    // finds braces, quotes, backslashes and line breaks quickly.
    return in.ConsumeRandomLengthString(48);
}

tovra::ClientConfig make_config(FuzzedDataProvider& in) {
    tovra::ClientConfig c;
    c.server_addr = some_text(in);
    c.server_port = in.ConsumeIntegral<std::uint16_t>();
    c.token = some_text(in);
    c.web_port = in.ConsumeIntegral<std::uint16_t>();
    c.frpc_log_level = some_text(in);
    const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 4);
    for (std::size_t i = 0; i < count; ++i) {
        tovra::ProxyRule p;
        p.name = some_text(in);
        p.type = some_text(in);
        p.local_ip = some_text(in);
        p.local_port = in.ConsumeIntegral<std::uint16_t>();
        p.remote_port = in.ConsumeIntegral<std::uint16_t>();
        p.enabled = in.ConsumeBool();
        c.proxies.push_back(std::move(p));
    }
    return c;
}

TomlEntry str(std::string table, int index, std::string key, std::string value) {
    return {std::move(table), index, std::move(key), std::move(value), true};
}
TomlEntry lit(std::string table, int index, std::string key, std::string value) {
    return {std::move(table), index, std::move(key), std::move(value), false};
}

// What the file must say, value by value.
std::vector<TomlEntry> expected_entries(const tovra::ClientConfig& c) {
    using std::to_string;
    std::vector<TomlEntry> e = {
        str("", -1, "serverAddr", c.server_addr),
        lit("", -1, "serverPort", to_string(c.server_port)),
        str("", -1, "log.level", c.frpc_log_level),
        str("", -1, "log.to", "console"),
        lit("", -1, "log.disablePrintColor", "true"),
        str("", -1, "webServer.addr", "127.0.0.1"),
        lit("", -1, "webServer.port", to_string(c.web_port)),
        str("", -1, "webServer.user", "{{ .Envs.TOVRA_FRPC_ADMIN_USER }}"),
        str("", -1, "webServer.password", "{{ .Envs.TOVRA_FRPC_ADMIN_PASSWORD }}"),
    };
    const std::string token(tovra::text::trim(c.token));
    if (!token.empty()) e.push_back(str("auth", -1, "token", token));
    int index = 0;
    for (const auto& p : c.proxies) {
        if (!p.enabled) continue;
        e.push_back(str("proxies", index, "name", p.name));
        e.push_back(str("proxies", index, "type", std::string(tovra::frpc_proxy_type(p.type))));
        e.push_back(str("proxies", index, "localIP", p.local_ip));
        e.push_back(lit("proxies", index, "localPort", to_string(p.local_port)));
        e.push_back(lit("proxies", index, "remotePort", to_string(p.remote_port)));
        ++index;
    }
    return e;
}

// The two references, in the only places a template delimiter may stand.
bool only_own_templates(const std::string& text) {
    const std::string user = "webServer.user = \"{{ .Envs.TOVRA_FRPC_ADMIN_USER }}\"\n";
    const std::string password = "webServer.password = \"{{ .Envs.TOVRA_FRPC_ADMIN_PASSWORD }}\"\n";
    const std::size_t at_user = text.find(user);
    const std::size_t at_password = text.find(password);
    if (at_user == std::string::npos || at_password == std::string::npos) return false;
    const std::vector<std::size_t> open = {at_user + user.find("{{"),
                                           at_password + password.find("{{")};
    const std::vector<std::size_t> close = {at_user + user.find("}}"),
                                            at_password + password.find("}}")};
    return tovra::testing::delimiters(text, "{{") == open &&
           tovra::testing::delimiters(text, "}}") == close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const tovra::ClientConfig config = make_config(in);
    auto text = tovra::render_frpc_toml(config);
    if (!text) {
        bool any_enabled = false;
        bool unported = false;
        for (const auto& p : config.proxies) {
            any_enabled = any_enabled || p.enabled;
            unported = unported || (p.enabled && p.remote_port == 0);
        }
        if (any_enabled && !unported) std::abort();  // refused something that can run
        return 0;
    }
    if (!only_own_templates(*text)) std::abort();
    auto entries = tovra::testing::read_toml_lines(*text);
    if (!entries || *entries != expected_entries(config)) std::abort();
    return 0;
}
