#pragma once
// The allocator's free pages, handed back to the system.

namespace korvendal::util {

// Hands back at once the pages the allocator keeps after frees (jemalloc, preloaded for the
// service, keeps them for a while in each arena; the C library's allocator at the top of its
// heap). Costs a few milliseconds: for after a burst of frees (connections closed for the
// socket's budget), not after every request.
void return_freed_memory();

}  // namespace korvendal::util
