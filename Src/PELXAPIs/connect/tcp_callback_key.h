// The user data that a session hands to the callbacks of its TCP connections. It names the slot and its
// occupant rather than pointing at the record, so a callback that comes after the slot was released, or
// after the core stopped, finds nothing.
#pragma once

#include <cstdint>

#include "session/session_status.h"

namespace pelx {

static_assert(sizeof(uintptr_t) >= sizeof(uint32_t) * 2, "a pointer holds a slot and a generation");

inline void* callbackKey(const SESSION_INFO& session) {
    const auto slot = static_cast<uint32_t>(session.nSIDMapped);
    return reinterpret_cast<void*>((uintptr_t{session.generation} << 32) | slot);
}

/// The record that the key names, while its occupant is the same. The caller holds gSessionLock.
inline SESSION_INFO* sessionOfCallback(void* key) {
    const auto bits = reinterpret_cast<uintptr_t>(key);
    return SessionKey{static_cast<int32_t>(bits & UINT32_MAX), static_cast<uint32_t>(bits >> 32)}.find();
}

}  // namespace pelx
