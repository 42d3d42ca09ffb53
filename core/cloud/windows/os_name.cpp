/*
 * Names Windows as the platform sent in the update check.
 */
#include "cloud/update_check.hpp"

namespace tovra {

std::string_view update_platform_name() { return "windows"; }

}  // namespace tovra
