// The reference count that the connection manager and every connection share. Any thread may take or
// drop a reference, and the destructor runs on the one that drops the last.
//
// A counted record begins with the pointer to its table of operations, then its TObjectAbstract_t. Its
// constructor sets both and takes the first reference.
#pragma once

#include <atomic>
#include <cstdint>

#include "pelx/export.h"

/// The start of every table of operations.
struct object_s {
    int32_t (*incRef)(void* object);
    int32_t (*decRef)(void* object);
};

using TObject = const object_s*;
using tobjectDestroyFunc_t = void (*)(void* object);

struct TObjectAbstract_s {
    std::atomic<int32_t> refcount{0};
    tobjectDestroyFunc_t destructor = nullptr;  ///< Optional.
};
using TObjectAbstract_t = TObjectAbstract_s;

PELX_BEGIN_EXPORTS

/// Both return the new count.
int32_t TObject_incRef(void* object);
int32_t TObject_decRef(void* object);

PELX_END_EXPORTS
