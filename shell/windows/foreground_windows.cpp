/*
 * Lets any process take the foreground, provided this one may.
 */
#include <windows.h>

#include "foreground.hpp"

namespace tovra::shell {

void allow_foreground_handover() { AllowSetForegroundWindow(ASFW_ANY); }

}  // namespace tovra::shell
