#include "foreground.hpp"

namespace tovra::shell {

// X11 and Wayland desktops decide focus themselves; there is nothing to grant.
void allow_foreground_handover() {}

}  // namespace tovra::shell
