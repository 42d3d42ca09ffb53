#pragma once
// The records the core keeps as C++ structs and also hands to the page: the settings, one tunnel
// and one tunnel's state as frpc reports it. Each is declared here once, as its struct and its
// field table; the reader, the writer and the contract's declaration come from the table.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/fields.hpp"

namespace tovra {

struct ProxyRule {
    std::string name;
    std::string type;
    std::string local_ip;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;  // 0: no port leased yet
    std::string lease_id;
    bool enabled = true;  // a stored tunnel without the key counts as switched on
    std::string remark;

    bool operator==(const ProxyRule&) const = default;
};

struct ClientConfig {
    std::string server_addr;
    std::uint16_t server_port = 7000;  // a stored file must name it; a new configuration has 7000
    std::string token;
    std::uint16_t web_port = 7400;
    std::vector<ProxyRule> proxies;
    std::string api_base;
    std::string api_token;
    std::string client_id;
    bool log_wrap = true;
    bool autostart = false;
    // A launch from the log-on entry stays in the tray, its window opened from there.
    bool hide_window_at_logon = false;
    bool bypass_proxy = true;
    std::string frpc_log_level = "info";
    std::string theme = "system";
    bool desktop_alerts = true;  // older files lack it: alerts stay on
    // "zh-CN" or "en"; unset (and absent from the file) until the user picks one, so the
    // system's language is followed.
    std::optional<std::string> language;
    // The frpc program the user chose; unset or empty (and absent from the file until chosen)
    // means the one TOVRA ships or finds.
    std::optional<std::string> frpc_program;

    bool operator==(const ClientConfig&) const = default;
};

// Default values fixed at build time.
std::string default_api_base();
std::string default_server_addr();
std::string default_api_token();
// A fresh client id: "tovra-" and the milliseconds since 1970; never repeats within a process.
std::string new_client_id();

// API bases of old builds that serve no operator's API any more. An apiBase that, trimmed and in
// lower case, contains one of the first or equals one of the second is replaced by the default.
inline constexpr std::array<std::string_view, 2> kRetiredApiBaseParts = {"127.0.0.1:9100",
                                                                         "localhost:9100"};
inline constexpr std::array<std::string_view, 2> kRetiredApiBases = {"http://127.0.0.1",
                                                                     "http://localhost"};
bool is_retired_api_base(std::string_view api_base);

enum class TunnelState { Waiting, Running, StartError, CheckFailed, Closed, Unknown };

std::string_view to_string(TunnelState state);

// One tunnel as frpc sees it.
struct TunnelStatus {
    std::string name;
    std::string type;
    TunnelState state = TunnelState::Unknown;
    std::string error;        // frpc's own text, empty when none
    std::string remote_addr;  // as frpc reports it, empty until the tunnel runs
    // Why the tunnel does not carry traffic, as a cause code ("" when none known); `error` says
    // it in words.
    std::string cause;
    bool operator==(const TunnelStatus&) const = default;
};

// The contract's types of the two TunnelStatus fields that are narrower than their members.
contract::Type tunnel_state_type();
contract::Type cause_or_none_type();
// The languages the window speaks, by their codes.
contract::Type language_type();

}  // namespace tovra

namespace tovra::fields {

template <>
struct Table<ProxyRule> {
    static constexpr std::string_view name = "ProxyRule";
    static constexpr auto fields = std::tuple{
        field("name", &ProxyRule::name).required(),
        field("type", &ProxyRule::type).required(),
        field("localIp", &ProxyRule::local_ip).required(),
        field("localPort", &ProxyRule::local_port).required(),
        field("remotePort", &ProxyRule::remote_port),
        field("leaseId", &ProxyRule::lease_id),
        field("enabled", &ProxyRule::enabled),
        field("remark", &ProxyRule::remark),
    };
};

// Also the order of the keys in client-config.json.
template <>
struct Table<ClientConfig> {
    static constexpr std::string_view name = "ClientConfig";
    static constexpr auto fields = std::tuple{
        field("serverAddr", &ClientConfig::server_addr).required().made_by(default_server_addr),
        field("serverPort", &ClientConfig::server_port).required(),
        field("token", &ClientConfig::token),
        field("webPort", &ClientConfig::web_port),
        field("proxies", &ClientConfig::proxies),
        field("apiBase", &ClientConfig::api_base).made_by(default_api_base),
        field("apiToken", &ClientConfig::api_token).made_by(default_api_token),
        field("clientId", &ClientConfig::client_id).made_by(new_client_id),
        field("logWrap", &ClientConfig::log_wrap),
        field("autostart", &ClientConfig::autostart),
        field("hideWindowAtLogon", &ClientConfig::hide_window_at_logon),
        field("bypassProxy", &ClientConfig::bypass_proxy),
        field("frpcLogLevel", &ClientConfig::frpc_log_level),
        // The core stores any text here; the page reads it as a theme mode.
        field("theme", &ClientConfig::theme),
        field("desktopAlerts", &ClientConfig::desktop_alerts),
        field("language", &ClientConfig::language).declared_as(language_type),
        field("frpcProgram", &ClientConfig::frpc_program),
    };
};

template <>
struct Table<TunnelStatus> {
    static constexpr std::string_view name = "TunnelStatus";
    static constexpr auto fields = std::tuple{
        field("name", &TunnelStatus::name),
        field("type", &TunnelStatus::type),
        field("state", &TunnelStatus::state).declared_as(tunnel_state_type),
        field("error", &TunnelStatus::error),
        field("remoteAddr", &TunnelStatus::remote_addr),
        field("cause", &TunnelStatus::cause).declared_as(cause_or_none_type),
    };
};

}  // namespace tovra::fields
