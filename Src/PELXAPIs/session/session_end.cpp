#include "session/session_end.h"

#include "core/core_log.h"
#include "device/login_state.h"
#include "servers/device_cache.h"
#include "session/channel_callbacks.h"
#include "session/read_queue.h"
#include "session/recent_ids.h"
#include "session/session_send.h"

using namespace pelx;

namespace {

// Nobody acknowledges a close, so it is repeated against loss.
constexpr int kDirectCloseCopies = 3;
constexpr int kRelayCloseCopies = 5;

// Both answer null once the session is gone, which the callback before may have brought about.

sessionStatusCB statusCallbackOf(SessionKey key) {
    const Lock lock(gSessionLock);
    const SESSION_INFO* session = key.find();
    return session != nullptr ? session->pfxSessionStatusFn : nullptr;
}

pelxRcvFn receiveCallbackOf(SessionKey key, uint8_t channel) {
    const Lock lock(gSessionLock);
    const SESSION_INFO* session = key.find();
    return session != nullptr ? session->channels[channel].pPelxRcvFn : nullptr;
}

void announceEnd(SessionKey key, int32_t status) {
    // Taken before the readers are woken: a reader that learns of the end may close the session at once,
    // and the end would then go unreported.
    const sessionStatusCB statusCallback = statusCallbackOf(key);
    wakeReaders(key.sid);
    gProgress.notify();
    if (statusCallback != nullptr) statusCallback(key.sid, status);
    for (uint8_t channel = 0; channel < PELX_MAX_CHANNELS; ++channel) {
        if (const auto callback = receiveCallbackOf(key, channel))
            callback(key.sid, channel, nullptr, 0, status);
    }
}

void tellPeerOfClose(const SESSION_INFO& session) {
    if (isDirect(session.nConnectedMode)) {
        for (int copy = 0; copy < kDirectCloseCopies; ++copy) _PELX_Send_P2PClose(session);
    } else {
        for (int copy = 0; copy < kRelayCloseCopies; ++copy) _PELX_Send_RLYClose(session);
    }
}

}  // namespace

void __RemoteSiteClose_Session(SessionKey key) {
    const int32_t before = withConnected(key, [](SESSION_INFO& session) -> int32_t {
        session.bFlag = kSlotClosedByRemote;
        for (Channel& channel : session.channels) channel.HeaderPacketCount = 0;
        return PELX_ER_NoERROR;
    });
    if (before != PELX_ER_NoERROR) return;
    announceEnd(key, PELX_ER_SESSION_CLOSE_BY_REMOTE);
    LOG_I("SID[%d] is closed by remote", key.sid);
}

void __TimeOutClose_Session(SessionKey key) {
    const int32_t before = withConnected(key, [](SESSION_INFO& session) -> int32_t {
        session.bFlag = kSlotTimedOut;
        return PELX_ER_NoERROR;
    });
    if (before != PELX_ER_NoERROR) return;
    announceEnd(key, PELX_ER_REMOTE_TIMEOUT_DISCONNECT);
    LOG_I("SID[%d] session timeout", key.sid);
}

void PELX_Session_Close(int32_t SID) {
    if (SID < 0 || SID >= gSessionNum) return;
    const CoreCall call;
    if (!call) {
        LOG_NOT_INITIALIZED("PELX_Connect");
        return;
    }

    // Taken before the lock: while we wait for that, another close may hand the SID to a new session.
    const SessionKey key = SessionKey::current(SID);
    const ControlLock lock;
    SESSION_INFO* session = key.find();
    LOG_D("[PELX_Session_Close] SID[%d] start, bFlag[%d]", SID,
          session != nullptr ? SlotState{session->bFlag} : kSlotFree);
    // An online check's slot is given back by its worker alone, which would otherwise free a successor.
    if (session == nullptr || session->bBorrowedByCheck) return;

    if (session->bFlag == kSlotConnected) tellPeerOfClose(*session);
    notifyChannelsClosed(*session, PELX_SESSION_CLOSE);
    if (key.find() == nullptr) return;  // A callback closed it.

    if (gbFlagUseTcpSocket && !session->isDevice()) forgetGroupOf(session->UID);
    RecordRecentRandomID(session->sClientRandomID, RANDOM_ID_CLOSED);
    _ReleaseSession(*session);
    LOG_I("SID[%d] is closed locally", SID);
    LOG_D("[PELX_Session_Close] SID = %d, ...return OK", SID);
}
