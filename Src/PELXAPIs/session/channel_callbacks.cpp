#include "session/channel_callbacks.h"

#include "core/core_log.h"
#include "session/read_queue.h"
#include "session/session_status.h"
#include "transport/sockets.h"

using namespace pelx;

std::atomic<int32_t> __gPelxRcvIdleFlag{0};

namespace {

constexpr uint32_t kPauseAfterBurstMs = 500;
constexpr uint32_t kIdleWaitMs = 50;

/// Runs `change(Channel&)` for one of our own modules, whatever the state of the slot.
template <class Change>
void changeChannel(const char* name, int32_t sid, uint8_t id, uint32_t tag, Change change) {
    if (tag != kCallerTag) return;
    const CoreCall call;
    if (!call) {
        LOG_AT(LEVEL_ERROR, "[%s] [%s] Error ! PELX not initialized! @%d", name, name, __LINE__);
        return;
    }
    SESSION_INFO* session = sessionAt(sid);
    if (session == nullptr || id >= PELX_MAX_CHANNELS) return;
    const Lock lock(gSessionLock);
    change(session->channels[id]);
}

/// A callback may remove the next one, or close the session itself. So each is looked up just before its
/// turn, and taken out of the record so that a close inside it does not call it again.
void notifyChannelClosed(SESSION_INFO& session, SessionKey key, uint8_t id, PELXChannelStatus_e status) {
    void* argument = nullptr;
    const auto take = [&](auto& callback) {
        const Lock lock(gSessionLock);
        argument = session.channels[id].ppelxChannelCloseArg;
        return session.generation == key.generation ? std::exchange(callback, nullptr) : nullptr;
    };
    Channel& channel = session.channels[id];
    if (const auto callback = take(channel.ppelxChannelCloseFn)) callback(key.sid, id, status);
    if (const auto callback = take(channel.ppelxChannelCloseFnWithArg))
        callback(key.sid, id, status, argument);
}

}  // namespace

void pelx::notifyChannelsClosed(SESSION_INFO& session, PELXChannelStatus_e status) {
    // A free slot can have callbacks too, but does not know its SID.
    const SessionKey key{static_cast<int32_t>(&session - gSessionInfo), session.generation};
    for (uint8_t id = 0; id < PELX_MAX_CHANNELS; ++id) notifyChannelClosed(session, key, id, status);
}

void pelx::noteCallbackDelivery(Channel& channel) {
    countReceived(channel);
    channel.nPelxRcvIdleFlag = true;
    if (__gPelxRcvIdleFlag.exchange(1) == 0) setIdleTimeOut(kPauseAfterBurstMs);
}

void breakTimeCallBack(TConnectionManager*, void*) {
    if (__gPelxRcvIdleFlag.exchange(0) == 0 || !coreRunning()) return;
    setIdleTimeOut(kIdleWaitMs);

    const ControlLock lock;
    for (SESSION_INFO& session : sessions()) {
        for (uint8_t id = 0; id < PELX_MAX_CHANNELS; ++id) {
            Channel& channel = session.channels[id];
            if (channel.pPelxRcvIdleFn == nullptr || !std::exchange(channel.nPelxRcvIdleFlag, false))
                continue;
            channel.pPelxRcvIdleFn(session.nSIDMapped, id, nullptr, 0, PELX_ER_NoERROR);
        }
    }
}

void setIdleTimeOut(uint32_t ms) {
    TConnectionManager* manager = connectionManager();
    if (manager == nullptr) return;
    const terror_t result = LinuxConnMgr_setTimeout(manager, ms);
    if (result < 0) LOG_FAILED_CALL(result);
}

void PELX_Session_Set_CloseCb(int32_t SID, uint8_t ChID, pelxChannelCloseFn callback, uint32_t tag) {
    changeChannel(__func__, SID, ChID, tag,
                  [&](Channel& channel) { channel.ppelxChannelCloseFn = callback; });
}

void PELX_Session_Set_CloseCb_With_Arg(int32_t SID, uint8_t ChID, pelxChannelCloseFnWithArg callback,
                                       uint32_t tag, void* arg) {
    changeChannel(__func__, SID, ChID, tag, [&](Channel& channel) {
        channel.ppelxChannelCloseFnWithArg = callback;
        channel.ppelxChannelCloseArg = arg;
    });
}

void PELX_Session_Set_Channel_RcvCb(int32_t SID, uint8_t ChID, pelxRcvFn callback, uint32_t tag) {
    changeChannel(__func__, SID, ChID, tag, [&](Channel& channel) { channel.pPelxRcvFn = callback; });
}

void PELX_Session_Set_Channel_RcvIdleCb(int32_t SID, uint8_t ChID, pelxRcvFn callback, uint32_t tag) {
    changeChannel(__func__, SID, ChID, tag, [&](Channel& channel) {
        channel.pPelxRcvIdleFn = callback;
        channel.nPelxRcvIdleFlag = false;
    });
}
