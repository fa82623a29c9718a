#include "session/record_search.h"
#include "session/session_table.h"

using namespace pelx;

namespace {

SESSION_INFO* sessionWithUid(std::span<SESSION_INFO> slots, const char* uid, SlotState state) {
    return firstRecord(slots, [&](const SESSION_INFO& session) {
        return session.bFlag == state && sameUid(session.UID, uid);
    });
}

}  // namespace

int32_t FindSID_BySessionInfo(const SESSION_INFO& session) {
    return session.nSIDMapped;
}

SESSION_INFO* __Search_Session(const pelx_ip_addr& address) {
    return firstRecord(sessions(), [&](const SESSION_INFO& session) {
        return session.bFlag == kSlotConnected && session.remote == address;
    });
}

SESSION_INFO* __Search_SessionByClientRandomID(const ClientRandomID& id, SEARCH_SESSION_TYPE type) {
    return recordWithRandomId(sessions(), id, type);
}

SESSION_INFO* pelx::liveSession(const ClientRandomID& id) {
    SESSION_INFO* connected = __Search_SessionByClientRandomID(id, SEARCH_IS_CONNECTED);
    return connected != nullptr ? connected : __Search_SessionByClientRandomID(id, SEARCH_ON_CONNECTING);
}

SESSION_INFO* __Search_Session_ByRelaySID(const pelx_ip_addr& relay, uint16_t relaySid, e_SockMode mode) {
    return firstRecord(sessions(), [&](const SESSION_INFO& session) {
        return session.bFlag != kSlotFree && session.RelaySID == relaySid &&
               (mode == TCP_V4 ? session.remoteTCPRelay : session.remoteUDPRelay) == relay;
    });
}

SESSION_INFO* __Search_SessionByUID(const char* uid) {
    return sessionWithUid(sessions(), uid, kSlotConnected);
}

SESSION_INFO* __Search_OnConnectSessionByUID(const char* uid) {
    return __Search_OnConnectSessionByUID2(uid, 0);
}

SESSION_INFO* __Search_OnConnectSessionByUID2(const char* uid, int32_t firstSid) {
    if (sessionAt(firstSid) == nullptr) return nullptr;
    return sessionWithUid(sessions().subspan(static_cast<size_t>(firstSid)), uid, kSlotConnecting);
}

SESSION_INFO* __GetNotYetReturnConnectedSession(uint16_t port) {
    SESSION_INFO* found = firstRecord(sessions(), [port](const SESSION_INFO& session) {
        // One that has ended is handed over too, since only the application frees its slot.
        return session.bFlag >= kSlotConnected && !session.bReturnToUserConnected && session.isDevice() &&
               session.nPELXPort == port;
    });
    if (found != nullptr) found->bReturnToUserConnected = true;
    return found;
}
