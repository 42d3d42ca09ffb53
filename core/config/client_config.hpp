#pragma once
// The settings record and one tunnel, with their JSON form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_strict.hpp"
#include "base/result.hpp"

namespace tovra {

struct ProxyRule {
    std::string name;
    std::string type;
    std::string local_ip;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
    std::string lease_id;
    bool enabled = true;
    std::string remark;

    bool operator==(const ProxyRule&) const = default;
};

struct ClientConfig {
    std::string server_addr;
    std::uint16_t server_port = 0;
    std::string token;
    std::uint16_t web_port = 7400;
    std::vector<ProxyRule> proxies;
    std::string api_base;
    std::string api_token;
    std::string client_id;
    bool log_wrap = true;
    bool autostart = false;
    bool bypass_proxy = true;
    std::string frpc_log_level = "info";
    std::string theme = "system";
    // A desktop notification when a tunnel stops or comes back while the window is hidden.
    bool desktop_alerts = true;

    bool operator==(const ClientConfig&) const = default;
};

// Default values fixed at build time.
std::string default_api_base();
std::string default_server_addr();
std::string default_api_token();

ProxyRule default_proxy();
// A fresh client id: "tovra-" and the milliseconds since 1970; never repeats within a process.
std::string new_client_id();
ClientConfig default_config();

// Reads a configuration from a parsed JSON value (the rules of a usable configuration apart from
// the text-level ones, which parse_json_strict enforces). Absent keys get their defaults.
Result<ClientConfig> client_config_from_json(const json& value);
// Reads configuration text; any problem makes the whole text unusable.
Result<ClientConfig> parse_client_config(std::string_view text);

ordered_json to_json(const ProxyRule& proxy);
ordered_json to_json(const ClientConfig& config);
// The file layout: two-space indentation, keys in field order, UTF-8 unescaped, no final newline.
std::string to_pretty_json(const ClientConfig& config);

}  // namespace tovra
