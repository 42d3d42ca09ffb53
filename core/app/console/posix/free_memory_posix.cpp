#include <malloc.h>

#include "app/console/free_memory.hpp"

namespace tovra {

void give_back_large_blocks() {
#if defined(__GLIBC__)
    // A fixed threshold: glibc would otherwise raise it after each large free, and keep the
    // next large body in the thread's arena.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace tovra
