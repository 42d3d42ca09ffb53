/*
 * Checks tunnel names in list order and fails at the first refused one, counting from 1: index 0
 * reports 1.
 */
#include "app/tunnel_names.hpp"

#include <string>

#include "cloud/wire.hpp"

namespace tovra {

Status check_tunnel_names(const ClientConfig& config) {
    for (std::size_t i = 0; i < config.proxies.size(); ++i)
        if (!is_plain_name(config.proxies[i].name))
            return fail("第 " + std::to_string(i + 1) +
                        " 条隧道的名称含有换行或控制字符，请只用普通文字");
    return {};
}

}  // namespace tovra
