#pragma once
// The part of frpc.toml that the stand-in understands: exactly what the client writes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tovra::standin {

struct StandinProxy {
    std::string name;
    std::string type;
    std::string local_ip;
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;
};

struct StandinConfig {
    std::string server_addr = "127.0.0.1";
    std::uint16_t server_port = 7000;
    std::string log_level = "info";
    std::string log_to = "console";
    std::string web_addr = "127.0.0.1";
    std::uint16_t web_port = 7400;
    // As written in the file: a literal, or "{{ .Envs.NAME }}" which frpc fills from NAME.
    std::string web_user;
    std::string web_password;
    std::string token;
    std::vector<StandinProxy> proxies;
};

// Reads bare and dotted keys, basic strings (with their escapes), literal strings, integers and
// booleans, the [auth] table and [[proxies]] entries. Unknown keys are ignored; anything it cannot
// read is an error naming the line.
Result<StandinConfig> parse_standin_toml(std::string_view text);

}  // namespace tovra::standin
