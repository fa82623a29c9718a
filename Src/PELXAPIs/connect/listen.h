// Hands a device's new sessions to the application, on its thread. The handshakes complete by themselves.
#pragma once

#include <atomic>

#include "core_internal.h"

PELX_BEGIN_EXPORTS

/// Counts the calls of PELX_Listen_Exit. Nobody clears it, so a listen that begins cannot take an exit away
/// from one that has yet to wake.
extern std::atomic<uint32_t> gbFlagListenExit;

PELX_END_EXPORTS
