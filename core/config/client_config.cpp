#include "config/client_config.hpp"

#include <atomic>
#include <chrono>

#include "base/build_config.hpp"

namespace tovra {

std::string default_api_base() { return build::kDefaultApiBase; }
std::string default_server_addr() { return build::kPlatformHost; }
std::string default_api_token() { return build::kDefaultApiToken; }

ProxyRule default_proxy() {
    ProxyRule p;
    p.name = "ssh";
    p.type = "tcp";
    p.local_ip = "127.0.0.1";
    p.local_port = 22;
    p.enabled = false;
    return p;
}

std::string new_client_id() {
    // Two calls in the same millisecond must still give different ids.
    static std::atomic<std::int64_t> last{-1};
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    std::int64_t value = now < 0 ? 0 : static_cast<std::int64_t>(now);
    std::int64_t prev = last.load();
    while (true) {
        std::int64_t next = value > prev ? value : prev + 1;
        if (last.compare_exchange_weak(prev, next)) {
            value = next;
            break;
        }
    }
    return "tovra-" + std::to_string(value);
}

ClientConfig default_config() {
    ClientConfig c;
    c.server_addr = default_server_addr();
    c.server_port = 7000;
    c.web_port = 7400;
    c.proxies.push_back(default_proxy());
    c.api_base = default_api_base();
    c.api_token = default_api_token();
    c.client_id = new_client_id();
    return c;
}

static ProxyRule read_proxy(RecordReader& r) {
    ProxyRule p;
    p.name = r.required_string("name");
    p.type = r.required_string("type");
    p.local_ip = r.required_string("localIp");
    p.local_port = r.required_u16("localPort");
    p.remote_port = r.optional_u16("remotePort", 0);
    p.lease_id = r.optional_string("leaseId", "");
    p.enabled = r.optional_bool("enabled", true);
    p.remark = r.optional_string("remark", "");
    return p;
}

Result<ClientConfig> client_config_from_json(const json& value) {
    RecordReader r(value, {});
    ClientConfig c;
    c.server_addr = r.required_string("serverAddr");
    c.server_port = r.required_u16("serverPort");
    c.token = r.optional_string("token", "");
    c.web_port = r.optional_u16("webPort", 7400);
    if (const json* proxies = r.ok() ? r.find("proxies") : nullptr) {
        if (!proxies->is_array()) {
            r.set_error(std::string("invalid type: ") + proxies->type_name() +
                        ", expected an array for field `proxies`");
        } else {
            for (std::size_t i = 0; i < proxies->size() && r.ok(); ++i) {
                RecordReader pr((*proxies)[i], {});
                ProxyRule p = read_proxy(pr);
                if (!pr.ok())
                    r.set_error("proxies[" + std::to_string(i) + "]: " + pr.error());
                else
                    c.proxies.push_back(std::move(p));
            }
        }
    }
    c.api_base = r.optional_string("apiBase", default_api_base());
    c.api_token = r.optional_string("apiToken", default_api_token());
    if (r.ok() && r.find("clientId") == nullptr) {
        c.client_id = new_client_id();
    } else {
        c.client_id = r.required_string("clientId");
    }
    c.log_wrap = r.optional_bool("logWrap", true);
    c.autostart = r.optional_bool("autostart", false);
    c.bypass_proxy = r.optional_bool("bypassProxy", true);
    c.frpc_log_level = r.optional_string("frpcLogLevel", "info");
    c.theme = r.optional_string("theme", "system");
    c.desktop_alerts = r.optional_bool("desktopAlerts", true);
    if (!r.ok()) return fail(r.error());
    return c;
}

Result<ClientConfig> parse_client_config(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return parsed.failure();
    return client_config_from_json(*parsed);
}

ordered_json to_json(const ProxyRule& p) {
    ordered_json j;
    j["name"] = p.name;
    j["type"] = p.type;
    j["localIp"] = p.local_ip;
    j["localPort"] = p.local_port;
    j["remotePort"] = p.remote_port;
    j["leaseId"] = p.lease_id;
    j["enabled"] = p.enabled;
    j["remark"] = p.remark;
    return j;
}

ordered_json to_json(const ClientConfig& c) {
    ordered_json j;
    j["serverAddr"] = c.server_addr;
    j["serverPort"] = c.server_port;
    j["token"] = c.token;
    j["webPort"] = c.web_port;
    j["proxies"] = ordered_json::array();
    for (const auto& p : c.proxies) j["proxies"].push_back(to_json(p));
    j["apiBase"] = c.api_base;
    j["apiToken"] = c.api_token;
    j["clientId"] = c.client_id;
    j["logWrap"] = c.log_wrap;
    j["autostart"] = c.autostart;
    j["bypassProxy"] = c.bypass_proxy;
    j["frpcLogLevel"] = c.frpc_log_level;
    j["theme"] = c.theme;
    j["desktopAlerts"] = c.desktop_alerts;
    return j;
}

std::string to_pretty_json(const ClientConfig& config) {
    return to_json(config).dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace tovra
