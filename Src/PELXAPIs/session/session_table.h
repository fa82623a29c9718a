// The table of sessions, indexed by SID: taking, finding and releasing its slots. It exists while the core
// runs. A search answers the lowest matching slot, or null; its caller holds gSessionLock, and keeps it for
// as long as it uses the record.
#pragma once

#include <span>

#include "core/locks.h"
#include "session/session_record.h"

enum SEARCH_SESSION_TYPE : uint32_t { SEARCH_ON_CONNECTING, SEARCH_IS_CONNECTED, SEARCH_NO_STATE };

namespace pelx {

inline constexpr int32_t kDefaultSessions = 128;

/// How many more half-open records there are than sessions.
inline constexpr int32_t kSpareHalfOpenRecords = 10;

}  // namespace pelx

PELX_BEGIN_EXPORTS

extern std::atomic<int32_t> gSessionNum;
extern SESSION_INFO* gSessionInfo;

/// The record, outside the table, that a device's login works in.
extern SESSION_INFO& gDeviceSessionInfo;

/// Takes the lowest free slot, which is then connecting; null when there is none.
SESSION_INFO* __Get_Free_Session();
bool __IsExceedSession();

/// Makes a free record a connecting one. The caller releases one that may be in use first.
void InitSessionInfo(SESSION_INFO& session);

/// Ends the session's tasks and connections, drops its queues, frees the slot and wakes whoever waits on it.
/// Takes the ControlLock.
void _ReleaseSession(SESSION_INFO& session);
void _ReleaseSessionWithSID(int32_t SID);

/// Makes the channel expect the packet after this one.
void __Update_HeaderPacketCount_In_Session(SESSION_INFO& session, uint16_t packetCount, uint8_t ChID);

/// -1 for a record that is no session of the table.
int32_t FindSID_BySessionInfo(const SESSION_INFO& session);

/// The connected session that sends to this address.
SESSION_INFO* __Search_Session(const pelx_ip_addr& address);
SESSION_INFO* __Search_SessionByClientRandomID(const ClientRandomID& id, SEARCH_SESSION_TYPE type);
SESSION_INFO* __Search_Session_ByRelaySID(const pelx_ip_addr& relay, uint16_t relaySid, e_SockMode mode);

/// A connected session.
SESSION_INFO* __Search_SessionByUID(const char* uid);
SESSION_INFO* __Search_OnConnectSessionByUID(const char* uid);
SESSION_INFO* __Search_OnConnectSessionByUID2(const char* uid, int32_t firstSid);

/// Hands a client's session on this PELX port over to a listen, once.
SESSION_INFO* __GetNotYetReturnConnectedSession(uint16_t port);

PELX_END_EXPORTS

namespace pelx {

/// Every slot built so far, free or not, the lowest first; the slots above them are free and unbuilt.
std::span<SESSION_INFO> sessions();

/// Null for a SID outside the table; a slot not built yet is built, free.
SESSION_INFO* sessionAt(int32_t sid);

/// The connected session with this random ID, or else the connecting one.
SESSION_INFO* liveSession(const ClientRandomID& id);

/// False when memory runs out.
[[nodiscard]] bool createSessionTable();

/// Releases every slot and the device's own record.
void releaseAllSessions();
void destroySessionTable();

}  // namespace pelx
