#pragma once
// Asks the operator's server whether a newer release of the client exists. The operator's server
// alone decides; the answer is passed on unchanged.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "cloud/wire.hpp"
#include "config/client_config.hpp"

namespace tovra {

// The operator's answer for this build's OS and the stable channel, or "检查更新失败: ...",
// "检查更新失败 HTTP ...", "解析更新响应失败: ..." (see operator_api.hpp for the shared rules).
Result<UpdateCheckWire> check_for_update(const ClientConfig& config, std::string_view version);

// Letters, digits and "-._~" stay; every other byte becomes %XX in upper-case hexadecimal.
std::string percent_encode(std::string_view value);

// The OS named in the update check: "linux" or "windows".
std::string_view update_platform_name();

}  // namespace tovra
