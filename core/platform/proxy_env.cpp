/*
 * Picks the proxy settings by trying the scheme's own variable and then a general one, reading the
 * environment afresh on each call and keeping no state.
 */
#include "platform/proxy_env.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace tovra::http {
namespace {

std::string env_value(const std::string& lower) {
    std::string upper = lower;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const std::string& name : {lower, upper}) {
        const char* v = std::getenv(name.c_str());
        if (v != nullptr && *v != '\0') return v;
    }
    return {};
}

}  // namespace

ProxyChoice proxy_from_environment(std::string_view scheme) {
    ProxyChoice choice;
    const std::string s = text::to_lower_ascii(scheme);
    if (s == "https")
        choice.proxy = env_value("https_proxy");
    else if (s == "http")
        choice.proxy = env_value("http_proxy");
    // A scheme other than http or https has set nothing so far, so it depends on this fallback
    // alone.
    if (choice.proxy.empty()) choice.proxy = env_value("all_proxy");
    choice.no_proxy = env_value("no_proxy");
    return choice;
}

}  // namespace tovra::http
