#pragma once
// The user's interface language as the OS names it, behind one neutral header; each OS has its
// own implementation file.
#include <string>

namespace tovra::platform {

// A locale name such as "zh_CN.UTF-8" or "en-US"; empty when the OS names none. On Linux the
// first entry of LANGUAGE, else the first of LC_ALL, LC_MESSAGES and LANG that is set; on
// Windows the user's UI language.
std::string user_locale();

}  // namespace tovra::platform
