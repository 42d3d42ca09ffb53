#include "cloud/update_check.hpp"

namespace tovra {

// The project ships for Linux and Windows; POSIX builds are the Linux ones.
std::string_view update_platform_name() { return "linux"; }

}  // namespace tovra
