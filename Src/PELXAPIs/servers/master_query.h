// Asks the masters for a UID's P2P servers, and stores their answer on the receive thread.
#pragma once

#include "servers/server_lists.h"
#include "session/session_table.h"
#include "transport/received.h"

PELX_BEGIN_EXPORTS

/// Both send one query, and answer the bytes sent or 0. Over TCP the address is ignored.
int32_t _PELX_SendQuryDevice5(TConnection* connection, const pelx_ip_addr& master, const char* uid,
                              characterType_e role);
int32_t sendPELX_Query_Device(TConnection* connection, const pelx_ip_addr& master, const char* uid,
                              characterType_e role);

/// The index of the server list of the session's UID: at once when it is known, else after asking the masters
/// for up to 5 seconds. Otherwise PELX_ER_MASTER_NOT_RESPONDING, PELX_ER_UID_REFUSED,
/// PELX_ER_NOT_INITIALIZED, or PELX_ER_INVALID_SID when the session was released meanwhile.
/// A session that resolved nothing takes the masters of the latest resolution.
/// No lock may be held.
int32_t QueryP2PServerList(SESSION_INFO& session, bool usetcp);

void PELX_Handler_MSG_QUERY_DEVICE5_R(const pelx::Received& packet);
void PELX_Handler_MSG_QUERY_DEVICE_OTHER(const pelx::Received& packet);

PELX_END_EXPORTS

namespace pelx {

// The callers of these hold gSessionLock.

/// Whether a record that stops on its own flag (a parallel connect, an online check) was stopped: the waits
/// for the masters end on it. A device's login knows no stop but the core's.
inline bool stoppedOnItsOwn(const SESSION_INFO& session) {
    return session.bParallel && session.bStopConnect;
}

/// Spreads the load: a session's first round begins at a random master.
void pickFirstMaster(SESSION_INFO& session);

/// One round over the shared socket: asks the next three masters for the session's UID.
/// The log lines begin with the label: "@[UDPQueryDeviceInfoTaskCB]".
void queryNextMasters(SESSION_INFO& session, characterType_e role, const char* label);

/// Calls `visit(index, master)` for each of the session's masters that can be reached.
template <class Visit>
void forEachMaster(const SESSION_INFO& session, Visit visit) {
    for (size_t index = 0; index < session.masters.table.size(); ++index) {
        if (isReachable(session.masters.table[index])) visit(index, session.masters.table[index]);
    }
}

}  // namespace pelx
