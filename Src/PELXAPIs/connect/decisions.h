// How a connect stands: each round of the driver asks these, on the connect's thread and under the
// ControlLock. They read the session's phase states, and start the phase whose turn has come.
//
// A check answers a negative result code, which ends the connect, or a ConnectOutcome.
#pragma once

#include "session/session_record.h"

enum ConnectOutcome : int32_t {
    CONNECT_GOES_ON = 0,
    UDP_PRECHECK_DONE = 2,
    ONLY_TCP_PRECKECK_R_RECIEVED = 3,
    CONNECTED_BY_P2P = 4,
    CONNECTED_BY_UDP_RELAY = 5,
    CONNECTED_BY_TCP_RELAY = 6,
};

PELX_BEGIN_EXPORTS

/// Stops the connect that took its own SID. Every connect clears it as it starts.
extern std::atomic<bool> gbStopConnect;

/// Not 0 when the stop call that applies to this connect was made.
int32_t _IsStopSearchDevice(const SESSION_INFO& session);

/// Stops and refusals, which end a connect in any phase.
int32_t CheckConnectErrors(const SESSION_INFO& session);

/// Whether the servers have told enough of the device to try the paths. `elapsedMs` is the time since the
/// round before.
int32_t CheckPreConnectState(SESSION_INFO& session, uint32_t elapsedMs);

// After that, one of these three watches the paths.
int32_t CheckUDPParellelConnectState(SESSION_INFO& session);
int32_t CheckUDPSequentialConnectState(SESSION_INFO& session);
int32_t CheckTCPConnectState(const SESSION_INFO& session);

PELX_END_EXPORTS
