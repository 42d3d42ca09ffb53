#include "app/tunnel_names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovra {
namespace {

TEST(TunnelNames, ANameWithALineBreakOrAControlCharacterIsRefused) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"web", true},
        {"家里的 NAS", true},
        {"a [b] start proxy success", true},  // brackets and phrases are only text
        {"a\nb", false},
        {"a\r", false},
        {"tab\there", false},
        {"\x1b[2Jclear", false},
        {"nul\x7f", false},
        {"c1 \xc2\x85", false},
        {"line \xe2\x80\xa8 separator", false},
    };
    for (const auto& [name, plain] : cases) {
        ClientConfig config;
        config.proxies = {ProxyRule{}, ProxyRule{}};
        config.proxies[0].name = "ok";
        config.proxies[1].name = name;
        const Status checked = check_tunnel_names(config);
        EXPECT_EQ(static_cast<bool>(checked), plain) << name;
        if (!plain) {
            EXPECT_NE(checked.error().find("第 2 条隧道"), std::string::npos) << name;
        }
    }
}

}  // namespace
}  // namespace tovra
