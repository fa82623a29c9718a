// Counts the blocks that this process holds from the allocator: what a leak adds to, whatever the allocator
// keeps for itself. The count is kept for every benchmark, at one atomic add a call.
#pragma once

#include <cstdint>

namespace bench {

/// The blocks allocated and not yet freed, by this process and, before its fork, by its parent.
int64_t blocksHeld();

}  // namespace bench
