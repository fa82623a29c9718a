// How a device takes a client from its own network: the precheck, which leaves a half-open session, and the
// connect request, which completes it. The handlers run on the receive thread.
#pragma once

#include "session/session_record.h"
#include "transport/received.h"
#include "wire/lan_messages.h"

PELX_BEGIN_EXPORTS

/// Also handles MSG_LAN_SEARCH_BY_PORT. A node that is no device answers nothing.
void PELX_Handler_MSG_LAN_SEARCH(const pelx::Received& packet);

/// A find for the devices of one answer slot.
void PELX_Handler_MSG_LAN_SEARCH_4(const pelx::Received& packet);

/// Gives a session that still waits for its client's connect request the path on which that client's other
/// packets came, since the request is sent only once. The caller holds gSessionLock.
void _PELX_LAN_Connection_Check(SESSION_INFO& session, TConnection* connection, const pelx_ip_addr& client);

/// Repeats the acceptance of a half-open record's precheck, and releases the record when its client has not
/// come after 30 s. The caller holds the ControlLock. 0, or -1 when the task cannot be created.
int32_t AddLanSearchPrecheckRTask(PRE_SESSION_INFO& record);

// The answers, on the shared socket, so that the client learns where the device's sessions run. Any thread
// may send, under any of the core's locks.

/// The answer that carries the result and, for a precheck, the random ID.
void _PELX_Send_Search_R(const pelx_ip_addr& to, const ClientRandomID* psRandomID, pelx::LanResult nResult);

/// The answer of the oldest form, which tells the client its own address.
void _PELX_Send_Search_R_old(const pelx_ip_addr& to);

PELX_END_EXPORTS
