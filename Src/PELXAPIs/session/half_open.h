// A device's handshakes that have begun but not finished. They get a session slot only when they complete,
// and are recycled when they stall. Every function needs the ControlLock, but the search, for which
// gSessionLock is enough.
#pragma once

#include <span>

#include "session/session_table.h"

PELX_BEGIN_EXPORTS

extern std::atomic<int32_t> gPreSessionNum;
extern PRE_SESSION_INFO* gPreSessionInfo;

/// Takes the lowest free record, which is then connecting; null when there is none.
PRE_SESSION_INFO* __Get_Free_PreSession();
void InitPreSessionInfo(PRE_SESSION_INFO& record);

/// Ends the record's tasks and frees it.
void _ReleasePreSession(PRE_SESSION_INFO& record);

PRE_SESSION_INFO* __Search_PreSessionByClientRandomID(const ClientRandomID& id, SEARCH_SESSION_TYPE type);

/// Has a device's record, half-open or in the session table, released if it is still connecting after a
/// minute. 0 or PELX_ER_CONNECTION_MANAGER_FAILED.
int32_t creatingDeviceSessionRecycling(PRE_SESSION_INFO& record);

PELX_END_EXPORTS

namespace pelx {

/// Every record, free or not.
std::span<PRE_SESSION_INFO> halfOpenRecords();

/// What takeHalfOpen gave: a record, or why there is none, since each cause is logged and answered apart.
struct TakenHalfOpen {
    PRE_SESSION_INFO* record;
    bool tableFull;  ///< No record was free; otherwise its recycling task could not be created.
};

/// Takes a record, in the device's role and with its recycling task, for the client with this ID. No record,
/// with nothing taken, when the table is full or the task cannot be created.
TakenHalfOpen takeHalfOpen(const ClientRandomID& id);

/// Moves the record into a free slot and ends its tasks. The session is still connecting and has no
/// recycling task, so the caller sets its send path before unlocking. Null, with the record and its tasks as
/// they were, when no slot is free.
SESSION_INFO* promoteHalfOpen(PRE_SESSION_INFO& record);

/// False when memory runs out.
[[nodiscard]] bool createHalfOpenTable();
void destroyHalfOpenTable();

}  // namespace pelx
