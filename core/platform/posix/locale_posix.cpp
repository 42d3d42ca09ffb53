#include <cstdlib>
#include <string_view>

#include "platform/locale.hpp"

namespace tovra::platform {

std::string user_locale() {
    // GNU's list of preferred message languages comes first (its first entry), then the order
    // the C library itself uses for the language of messages.
    if (const char* list = std::getenv("LANGUAGE"); list != nullptr && *list != '\0') {
        const std::string_view first(list,
                                     std::string_view(list).find(':') == std::string_view::npos
                                         ? std::string_view(list).size()
                                         : std::string_view(list).find(':'));
        if (!first.empty()) return std::string(first);
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace tovra::platform
