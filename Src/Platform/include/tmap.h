// A small map in a linked list, with the caller's functions for its keys. It takes no lock.
#pragma once

#include <cstdint>

#include "pelx/export.h"

using Equal = bool (*)(const void* left, const void* right);
/// Makes the copy of a key that the map stores; null on failure.
using DupKey = void* (*)(const void* key);
using FreeKey = void (*)(void* key);
using FreeValue = void (*)(void* value);

struct tmap {
    /// Replaces the value of a key that is there, without freeing the old one. Fails with
    /// QOVA_ER_MEM_INSUFFICIENT, or with -1 when the key cannot be copied.
    int32_t (*insert)(tmap* map, const void* key, void* value);
    /// `end` when the key is not there, since null is a value like any other.
    void* (*find)(tmap* map, const void* key);
    /// Frees the value, then the key; -1 when the key is not there.
    int32_t (*erase)(tmap* map, const void* key);
    void (*clear)(tmap* map);
    void* end;  ///< The same for every map.
};

PELX_BEGIN_EXPORTS

/// freeKey and freeValue may be null. Fails with QOVA_ER_INVALID_ARG or QOVA_ER_MEM_INSUFFICIENT.
int32_t tlistmap_init(tmap** map, Equal equal, DupKey dupKey, FreeKey freeKey, FreeValue freeValue);

/// Clears and frees the map, and sets the caller's pointer to null.
int32_t tlistmap_deinit(tmap** map);

PELX_END_EXPORTS
