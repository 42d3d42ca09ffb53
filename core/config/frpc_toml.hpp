#pragma once
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "config/client_config.hpp"

namespace tovra {

// The content of a TOML basic string: backslash and double quote escaped, and every control
// character that TOML forbids raw written as an escape. Ordinary text passes unchanged.
std::string toml_escape(std::string_view value);

// The text of frpc.toml, or "请至少启用一条隧道" / the message naming the first enabled tunnel
// without a remote port.
Result<std::string> render_frpc_toml(const ClientConfig& config);

}  // namespace tovra
