#pragma once
// How the console's large, short-lived buffers (a request body of up to 8 MiB) are allocated,
// per OS.

namespace tovra {

// Makes every large block its own mapping, given back to the system when freed. Otherwise the
// allocator keeps a freed large body in each worker thread's own pool, and a host would stay as
// large as sixteen bodies at once for the rest of its run. Process-wide; called once the console
// starts.
void give_back_large_blocks();

}  // namespace tovra
