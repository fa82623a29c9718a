#include "session/session_status.h"

#include "core/core_log.h"

using namespace pelx;

namespace {

constexpr uint32_t kResponseTimeForStrangers = 99999;
constexpr uint8_t kSilenceForStrangers = 255;

/// A handshake that took very long was repeated, so it says little about the round trip.
uint32_t paddedResponseTime(uint32_t measuredMs) {
    constexpr uint32_t kImplausibleAboveMs = 1000;
    constexpr uint32_t kAssumedMs = 500;
    constexpr uint32_t kNegligibleMs = 2;
    constexpr uint32_t kPaddingMs = 10;
    if (measuredMs > kImplausibleAboveMs) return kAssumedMs;
    return measuredMs > kNegligibleMs ? measuredMs + kPaddingMs : kPaddingMs;
}

}  // namespace

SessionKey SessionKey::current(int32_t sid) {
    const SESSION_INFO* slot = sessionAt(sid);
    return {sid, slot != nullptr ? uint32_t{slot->generation} : 0};
}

SESSION_INFO* SessionKey::find() const {
    SESSION_INFO* slot = sessionAt(sid);
    return slot != nullptr && generation != 0 && slot->generation == generation ? slot : nullptr;
}

int32_t SessionKey::status() const {
    const SESSION_INFO* slot = sessionAt(sid);
    if (slot == nullptr) {
        LOG_E("[PELX_Check_Session_Status] Arg Error: SID[%d]", sid);
        return PELX_ER_INVALID_SID;
    }
    // The state is read first: if the generation is still ours afterwards, so was the state.
    const SlotState state = slot->bFlag;
    return find() != nullptr ? statusOf(state) : PELX_ER_INVALID_SID;
}

int32_t pelx::statusOf(SlotState state) {
    switch (state) {
        case kSlotConnected:
            return PELX_ER_NoERROR;
        case kSlotClosedByRemote:
            return PELX_ER_SESSION_CLOSE_BY_REMOTE;
        case kSlotTimedOut:
            return PELX_ER_REMOTE_TIMEOUT_DISCONNECT;
        default:
            return PELX_ER_INVALID_SID;
    }
}

int32_t pelx::refuseStopped(const char* call) {
    LOG_AT(LEVEL_ERROR, "[%s] [PELX_Connect] Error: Not Initialized! @%d", call, __LINE__);
    return PELX_ER_NOT_INITIALIZED;
}

// With the task lock in front, no call that the holder makes can take the two in the wrong order.
void PELX_Session_Lock() {
    gTaskLock.lock();
    gSessionLock.lock();
}

void PELX_Session_unLock() {
    gSessionLock.unlock();
    gTaskLock.unlock();
}

int32_t PELX_Check_Session_Status(int32_t SID) {
    const CoreCall call;
    if (!call) {
        LOG_NOT_INITIALIZED("PELX_Check_Session_Status");
        return PELX_ER_NOT_INITIALIZED;
    }
    return SessionKey::current(SID).status();
}

int32_t PELX_Session_CheckCb(int32_t SID, pelxSessionCheckFn callback) {
    return sessionCall(__func__, SID, [&](SESSION_INFO& session) -> int32_t {
        session.pfxSessionStatusFn = callback;
        return PELX_ER_NoERROR;
    });
}

int32_t PELX_Session_Check_ByCallBackFn(int32_t SID, sessionStatusCB callback) {
    return PELX_Session_CheckCb(SID, callback);
}

int32_t PELX_Get_Remote_ProtocolVersion(int32_t SID) {
    return sessionCall(__func__, SID,
                       [](const SESSION_INFO& session) -> int32_t { return session.nRemoteProtocolVersion; });
}

uint32_t RT(int32_t SID, uint32_t tag) {
    if (tag != kCallerTag) return kResponseTimeForStrangers;
    const CoreCall call;
    const SESSION_INFO* session = call ? sessionAt(SID) : nullptr;
    if (session == nullptr) return 0;
    const Lock lock(gSessionLock);
    return session->ResponseTimeAck == kResponseTimed ? paddedResponseTime(session->ResponseTime) : 0;
}

uint8_t AT(int32_t SID, uint32_t tag) {
    if (tag != kCallerTag) return kSilenceForStrangers;
    const CoreCall call;
    const SESSION_INFO* session = call ? sessionAt(SID) : nullptr;
    if (session == nullptr) return 0;
    const Lock lock(gSessionLock);
    return session->AliveTimeoutCnt;
}

int32_t XD(int32_t, uint32_t) {
    return -1;
}
