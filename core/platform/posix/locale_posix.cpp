#include <cstdlib>

#include "platform/locale.hpp"

namespace tovra::platform {

std::string user_locale() {
    // The order the C library itself uses for the language of messages.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace tovra::platform
