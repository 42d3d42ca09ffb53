#pragma once
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/client_config.hpp"

namespace tovra {

// The content of a TOML basic string for a file that frp reads: backslash and double quote
// escaped, every control character that TOML forbids raw written as an escape, and both braces
// written as unicode escapes so that frp's template pass sees no "{{" in any value. Ordinary text
// passes unchanged.
std::string toml_escape(std::string_view value);

// frpc's admin web server takes its user and password from these environment variables (frp
// expands "{{ .Envs.NAME }}" in its configuration), so the per-run credentials live only in the
// environment of the one frpc they belong to, never in a file.
inline constexpr const char* kAdminUserEnv = "TOVRA_FRPC_ADMIN_USER";
inline constexpr const char* kAdminPasswordEnv = "TOVRA_FRPC_ADMIN_PASSWORD";

// The proxy type frpc is given for a tunnel's stored type ("http" and "https" run as "tcp").
std::string_view frpc_proxy_type(std::string_view type);

// The text of frpc.toml, or "请至少启用一条隧道" / the message naming the first enabled tunnel
// without a remote port.
Result<std::string> render_frpc_toml(const ClientConfig& config);

}  // namespace tovra
