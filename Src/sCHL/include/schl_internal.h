// What the secure channel offers to the library's other modules beyond its public calls.
#pragma once

#include <atomic>

#include "bytes.h"
#include "pelx/schl.h"
#include "sync.h"

namespace pelx {

/// As PELX_sCHL_read, but it answers 0 at the caller's deadline, or as soon as `cancel` is set. Whoever sets
/// that then calls wakeSecureReader(), or wake() of a SessionChannel for the same channel.
int32_t secureRead(PELX_sCHL& channel, MutableBytes buffer, Deadline deadline,
                   const std::atomic<bool>* cancel = nullptr);

/// Takes no lock that a caller could hold.
void wakeSecureReader(const PELX_sCHL& channel);

/// The most that one PELX_sCHL_write takes with the suite that was agreed on; 0 before the handshake.
int32_t maxSecureWrite(const PELX_sCHL& channel);

}  // namespace pelx
