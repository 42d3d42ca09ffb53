// Feeds arbitrary bytes to the strict configuration reader. Whatever it accepts must survive a
// write and a second read unchanged, and nothing may crash or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/client_config.hpp"
#include "config/frpc_toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = tovra::parse_client_config(text);
    if (!config) return 0;
    auto again = tovra::parse_client_config(tovra::to_pretty_json(*config));
    if (!again || !(*again == *config)) std::abort();
    (void)tovra::render_frpc_toml(*config);
    return 0;
}
