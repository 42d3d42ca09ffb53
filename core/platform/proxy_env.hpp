#pragma once
// The proxy the environment asks for. Read here rather than left to the HTTP library, because
// libraries disagree on which variables they honour (libcurl ignores upper-case HTTP_PROXY).
#include <string>
#include <string_view>

namespace tovra::http {

struct ProxyChoice {
    // Empty: connect directly.
    std::string proxy;
    // Comma-separated hosts that bypass the proxy, as NO_PROXY gives them.
    std::string no_proxy;
};

// For a URL with the given scheme: HTTPS_PROXY for https, HTTP_PROXY for http, else ALL_PROXY;
// each name is looked up in lower case first, then in upper case. Empty values count as unset.
ProxyChoice proxy_from_environment(std::string_view scheme);

}  // namespace tovra::http
