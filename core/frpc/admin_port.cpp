/*
 * Picks frpc's admin port for one run: the configured port if it is free, otherwise a spare
 * loopback port with a note naming both.
 */
#include "frpc/admin_port.hpp"

#include "platform/ports.hpp"

namespace tovra {

AdminPortChoice choose_admin_port(std::uint16_t configured) {
    if (platform::loopback_port_free(configured)) return {configured, std::nullopt};
    auto spare = platform::free_loopback_port();
    if (!spare) return {configured, std::nullopt};  // frpc then reports the port itself
    return {*spare, "[control] 管理端口 " + std::to_string(configured) +
                        " 已被其他程序占用，本次运行改用 127.0.0.1:" + std::to_string(*spare)};
}

}  // namespace tovra
