// The table of every message type that the core accepts: who may send it, how long it must be, and its
// handler. Runs on the receive thread, one packet at a time and with no lock held.
#pragma once

#include "transport/received.h"

PELX_BEGIN_EXPORTS

/// Hands the packet to its type's handler, or drops it. Everything is dropped unless the core is running.
void _PELX_Packet_Handler(const pelx::Received& packet);

PELX_END_EXPORTS
