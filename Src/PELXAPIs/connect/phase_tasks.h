// The tasks that send a connect's requests over UDP, one for each phase. A creator stores its phase's state
// and starts the task; the task repeats the request until an answer has moved the state on, or marks the
// phase as timed out. The callers hold the ControlLock. 0, or -1 when the task cannot be created.
#pragma once

#include "session/session_record.h"

PELX_BEGIN_EXPORTS

/// With a LAN time-out of 0 it only marks the phase as skipped.
int32_t AddLanSearchTask(SESSION_INFO& session);

// These three send their first round before they return.
int32_t AddUDPQueryDeviceInfoTask(SESSION_INFO& session);
int32_t AddHelloServerTask(SESSION_INFO& session);
int32_t AddUDPPreCheckTask(SESSION_INFO& session);

/// Has the servers arrange hole punching, for `lifetimeMs` unless a P2P time-out is set. It only marks the
/// phase as skipped when that time-out is 0, or when an old device could not get through the two NATs.
int32_t AddUDPP2PConnectTask(SESSION_INFO& session, uint32_t lifetimeMs);

/// Asks every server that can for a relay; only in a connect that has not asked yet.
int32_t AddUDPRelayConnectTask(SESSION_INFO& session);

/// Asks the servers that are ready to relay for the session's information, once one has been chosen.
int32_t AddUDPRelaySessionInfoRequestTask(SESSION_INFO& session);

PELX_END_EXPORTS

namespace pelx {

/// Starts `Step` as the task of a phase, with a creator's result.
template <auto Step>
int32_t startPhase(SESSION_INFO& session, const TaskPlan& plan) {
    return startSessionTask<Step>(session, plan) ? PELX_ER_NoERROR : PELX_ER_FAIL;
}

}  // namespace pelx
