#pragma once

namespace tovra::shell {

// Called by a second copy just before it hands over: lets the first copy, another process, bring
// its window to the front. Windows otherwise refuses a background process that asks for focus.
void allow_foreground_handover();

}  // namespace tovra::shell
