// Replaces the C allocator's entry points, as the C library allows, with ones that count and hand on to its
// own. The aligned ones must be among them, since their blocks come back through free().
#include "allocations.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<int64_t> gBlocks{0};

void* counted(void* block) {
    if (block != nullptr) gBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

}  // namespace

int64_t bench::blocksHeld() {
    return gBlocks.load(std::memory_order_relaxed);
}

extern "C" {

void* malloc(size_t size) {
    return counted(__libc_malloc(size));
}

void* calloc(size_t count, size_t size) {
    return counted(__libc_calloc(count, size));
}

void* realloc(void* block, size_t size) {
    void* moved = __libc_realloc(block, size);
    if (block == nullptr) return counted(moved);
    // A size of 0 frees the block; a failure leaves it as it was.
    if (size == 0 && moved == nullptr) gBlocks.fetch_sub(1, std::memory_order_relaxed);
    return moved;
}

void free(void* block) {
    if (block != nullptr) gBlocks.fetch_sub(1, std::memory_order_relaxed);
    __libc_free(block);
}

void* memalign(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** block, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* aligned = __libc_memalign(alignment, size);
    if (aligned == nullptr) return ENOMEM;
    *block = counted(aligned);
    return 0;
}

void* valloc(size_t size) {
    return counted(__libc_memalign(static_cast<size_t>(getpagesize()), size));
}

void* pvalloc(size_t size) {
    const auto page = static_cast<size_t>(getpagesize());
    return counted(__libc_memalign(page, (size + page - 1) / page * page));
}

}  // extern "C"
