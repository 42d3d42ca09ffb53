#include "app/console/free_memory.hpp"

namespace tovra {

// The Windows heap allocates large blocks as their own mappings already.
void give_back_large_blocks() {}

}  // namespace tovra
