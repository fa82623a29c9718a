// The random IDs of sessions that were closed or refused in the last 20 seconds, by which their late packets
// are told from a new handshake. Any thread may call, under any of the core's locks.
#pragma once

#include "wire/identity.h"

enum RandomIdState : uint32_t { RANDOM_ID_CLOSED, RANDOM_ID_REJECTED };

PELX_BEGIN_EXPORTS

/// Peers cause entries, so each state keeps only so many: the oldest then makes room.
void RecordRecentRandomID(const ClientRandomID& id, RandomIdState state);

bool CheckRecentClientRandomID(const ClientRandomID& id, RandomIdState state);
bool CheckRecentClosedClientRandomID(const ClientRandomID& id);
void CleanClientRandomID();

/// Lists the entries on standard output.
void PrintRecentRandomID();

PELX_END_EXPORTS
