/*
 * Turns the user's Windows display language into a locale name in UTF-8, or an empty string when
 * the lookup fails.
 */
#include <windows.h>

#include "platform/locale.hpp"
#include "platform/windows/wide.hpp"

namespace tovra::platform {

std::string user_locale() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    const LANGID id = GetUserDefaultUILanguage();
    if (LCIDToLocaleName(MAKELCID(id, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) <= 0)
        return {};
    return win::narrow(name);
}

}  // namespace tovra::platform
