// The bodies that keep a session alive and close it. A session with a short random ID sends none.
#pragma once

#include "wire/fields.h"

struct P2P_SESSION_ALIVE {
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
};
static_assert(pelx::kIsWireRecord<P2P_SESSION_ALIVE, 8>);

using P2P_SESSION_CLOSE = P2P_SESSION_ALIVE;
using RLY_SESSION_CLOSE = P2P_SESSION_ALIVE;
