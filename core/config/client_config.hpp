#pragma once
// The settings record and one tunnel (declared with their fields in base/records.hpp), the
// factory configuration and the file's JSON form.
#include <string>
#include <string_view>

#include "base/json_strict.hpp"
#include "base/records.hpp"
#include "base/result.hpp"

namespace tovra {

ProxyRule default_proxy();
// What a configuration is where no usable file is stored: a new record with the default tunnel.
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
