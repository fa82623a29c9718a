// Makes one allocation of the library fail: the program is linked so that every call of the platform
// allocator from the library's objects comes here first. Any thread.
#pragma once

#include <cstdint>

namespace road {

/// Counts allocations from 0 again; the one of this number (from 1) fails, and no other. 0 fails none.
void failAllocation(int64_t number);

/// Allocations that the library asked for so far.
int64_t allocationsMade();

/// Counts OpenSSL's own allocations too, and may fail one of them. Before OpenSSL's first allocation
/// only: false afterwards.
bool countOpenSsl();

}  // namespace road
