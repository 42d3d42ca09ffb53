#include "config/frpc_toml.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace tovra {

std::string toml_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            // frp renders its configuration file as a Go template before it reads the TOML, and
            // "{{" opens an action there: a value holding one could read the environment (the
            // admin password), print a quote or line break past this escaping, or make frp refuse
            // the whole file. As escapes the braces never reach the template engine, and the TOML
            // reader still decodes them to the same text.
            case '{':
                out += "\\u007B";
                break;
            case '}':
                out += "\\u007D";
                break;
            default:
                // A tab is legal inside a basic string; every other control character is not,
                // and a raw line break would let a value start a new key.
                if ((c < 0x20 && ch != '\t') || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// A tunnel's public side is always a leased port. frpc's own http and https proxies are routed
// by domain name on the server's shared web ports and refuse a remote port, so one such tunnel
// would make frpc reject the whole file; on a leased port a web server is reached through a plain
// TCP tunnel, which carries HTTP and HTTPS unchanged. The stored type keeps the user's choice.
std::string_view frpc_proxy_type(std::string_view type) {
    if (type == "http" || type == "https") return "tcp";
    return type;
}

Result<std::string> render_frpc_toml(const ClientConfig& config) {
    bool any_enabled = false;
    for (const auto& p : config.proxies) any_enabled = any_enabled || p.enabled;
    if (!any_enabled) return fail("请至少启用一条隧道");

    std::string out;
    out += "serverAddr = \"" + toml_escape(config.server_addr) + "\"\n";
    out += "serverPort = " + std::to_string(config.server_port) + "\n\n";
    out += "log.level = \"" + toml_escape(config.frpc_log_level) + "\"\n";
    out += "log.to = \"console\"\n";
    // frpc colours its console log even into a pipe; the escape codes would reach the window's
    // log and the stored lines.
    out += "log.disablePrintColor = true\n\n";
    out += "webServer.addr = \"127.0.0.1\"\n";
    out += "webServer.port = " + std::to_string(config.web_port) + "\n";
    out += std::string("webServer.user = \"{{ .Envs.") + kAdminUserEnv + " }}\"\n";
    out += std::string("webServer.password = \"{{ .Envs.") + kAdminPasswordEnv + " }}\"\n\n";

    std::string_view token = text::trim(config.token);
    if (!token.empty()) {
        // Nothing top-level may follow this table header.
        out += "[auth]\n";
        out += "token = \"" + toml_escape(token) + "\"\n\n";
    }

    for (const auto& p : config.proxies) {
        if (!p.enabled) continue;
        if (p.remote_port == 0)
            return fail("隧道「" + p.name + "」尚未分配远程端口，请稍候自动申请完成后再启动");
        out += "[[proxies]]\n";
        out += "name = \"" + toml_escape(p.name) + "\"\n";
        out += "type = \"" + toml_escape(frpc_proxy_type(p.type)) + "\"\n";
        out += "localIP = \"" + toml_escape(p.local_ip) + "\"\n";
        out += "localPort = " + std::to_string(p.local_port) + "\n";
        out += "remotePort = " + std::to_string(p.remote_port) + "\n\n";
    }
    return out;
}

}  // namespace tovra
