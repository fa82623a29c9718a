// The pacing sender: turns BBR's window into the byte quota of one send call of the sender thread, and
// tells whether that period left the window unused. Only the sender thread calls it.
#pragma once

#include <cstdint>

#include "pelx/export.h"

struct PacingSender;

/// Sends up to `quota` bytes, adding what it sent to `*sent`. The bytes sent, 0 when nothing was, or -1
/// when the call was skipped (too soon after the previous one).
using PacingSenderSendInterface = int32_t (*)(PacingSender* sender, uint32_t quota, uint32_t* sent,
                                              void* userData);

struct PacingSender {
    uint64_t m_lastSendStamp;   ///< µs of the last call that sent something or found the window full
    uint32_t m_lastPacingRate;  ///< unused: the quota follows the window, not the rate
    uint32_t m_lastSendBytes;   ///< what the previous call that sent reported
    PacingSenderSendInterface m_sendInterface;
    void* m_sendInterfaceUserData;
};

PELX_BEGIN_EXPORTS

void InitPacingSender(PacingSender* sender);

void SetSendInferface(PacingSender* sender, PacingSenderSendInterface callback, void* userData);

/// Runs one send call within the room that the window `cwnd` leaves beside `inFlight` (all bytes).
/// True when the period counts as application-limited: the call sent less than it could. `pacingRate`,
/// `now` and `minRtt` are the model's figures at the call; only `now` is kept.
bool TrySend(PacingSender* sender, uint32_t cwnd, uint32_t pacingRate, uint32_t inFlight, uint32_t mss,
             uint64_t now, uint32_t minRtt);

PELX_END_EXPORTS
