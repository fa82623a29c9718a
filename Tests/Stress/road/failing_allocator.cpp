/*
 * Numbers allocations with one shared atomic counter and answers null for the one whose number was
 * chosen. Two sets of entry points draw on that counter: the wrappers around the platform
 * allocator, which otherwise pass the call on to the real function, and the hooks that OpenSSL
 * calls once they are installed.
 */
#include "failing_allocator.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

extern "C" {
void* __real_qova_platform_malloc(int32_t size);
void* __real_qova_platform_calloc(int32_t count, int32_t size);
void* __real_qova_platform_realloc(void* block, int32_t size);
char* __real_qova_platform_strdup(const char* text);
}

namespace road {
namespace {

std::atomic<int64_t> made{0};
std::atomic<int64_t> failing{0};

bool fails() {
    // The old value comes back from fetch_add, so the + 1 numbers from 1: with failing at 3, the
    // third call computes 2 + 1 and fails.
    return made.fetch_add(1, std::memory_order_relaxed) + 1 == failing.load(std::memory_order_relaxed);
}

}  // namespace

void failAllocation(int64_t number) {
    made = 0;
    failing = number;
}

int64_t allocationsMade() {
    return made;
}

namespace {

void* openSslMalloc(size_t size, const char* /*file*/, int /*line*/) {
    return fails() ? nullptr : std::malloc(size);
}

void* openSslRealloc(void* block, size_t size, const char* /*file*/, int /*line*/) {
    return fails() ? nullptr : std::realloc(block, size);
}

void openSslFree(void* block, const char* /*file*/, int /*line*/) {
    std::free(block);
}

}  // namespace

bool countOpenSsl() {
    return CRYPTO_set_mem_functions(openSslMalloc, openSslRealloc, openSslFree) == 1;
}

}  // namespace road

extern "C" {

void* __wrap_qova_platform_malloc(int32_t size) {
    return road::fails() ? nullptr : __real_qova_platform_malloc(size);
}

void* __wrap_qova_platform_calloc(int32_t count, int32_t size) {
    return road::fails() ? nullptr : __real_qova_platform_calloc(count, size);
}

void* __wrap_qova_platform_realloc(void* block, int32_t size) {
    // A refused call never reaches the real function, so the old block stays valid and the
    // caller's.
    return road::fails() ? nullptr : __real_qova_platform_realloc(block, size);
}

char* __wrap_qova_platform_strdup(const char* text) {
    return road::fails() ? nullptr : __real_qova_platform_strdup(text);
}
}
