// How a connection ends: a stop by the application or by the module, which waits for both threads
// before it frees the protocol state, and an exit, which makes a start that still runs give up. The
// application's thread, or the de-initialising one.
#include "core_internal.h"
#include "module/av_module.h"
#include "pelx/av.h"
#include "qova_log.h"
#include "send/send_engine.h"
#include "session/read_thread.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

void forgetCloseCallback(AVConn* conn) {
    IVemroChannel* channel = conn->channelInterface;
    PELX_Session_Set_CloseCb_With_Arg(channel->ops.GetSID(channel), channel->ops.GetChID(channel), nullptr,
                                      kCallerTag, nullptr);
}

}  // namespace

int32_t _avStopInner(IVemroAV* av, AV_STOP_FLAG flag) {
    AVConn* conn = avConnOf(av);
    AVInfo_t& info = conn->avInfo;
    avConnectionLock(conn);
    const ScopeExit unlock([conn] {
        avConnectionUnlock(conn);
        avProgress().notify();
    });
    forgetCloseCallback(conn);
    IVemroChannel* channel = conn->channelInterface;
    channel->ops.Remove(channel);

    std::atomic<uint8_t>& stopBits = isServerRole(conn) ? info.force_stop_server : info.force_stop_client;
    const bool ownThread = onReadThreadOf(conn);
    if (flag == AV_STOP_BY_USER) {
        if ((stopBits.load() & AV_STOP_BY_USER) != 0) {
            // A stop that a callback made on the read thread left the thread to release the state: the
            // stops after it, and the last reference's release, wait for it as that stop would have, so
            // that nothing of the connection runs once they return.
            if (!ownThread && conn->bReadThreadRunning.load() != 0) {
                LOG_D("[_avStopInner] stopped already, waits for avConnReadThread SID[%d] CH[%d]",
                      channel->ops.GetSID(channel), channel->ops.GetChID(channel));
                waitForReadThread(conn);
            }
            return AV_ER_INVALID_ARG;
        }
        stopBits.fetch_or(AV_STOP_BY_USER);
    } else {
        stopBits.fetch_or(AV_STOP_BY_SDK);
    }
    avWakeSendWaiters(conn);  // a blocked IO-control send, clean or reset sees the stop at once
    // A handshake that a start still runs gives up too, so that the start sees the stop.
    channel->ops.Disconnect(channel);
    // A callback on the read thread stops its own connection: the thread ends once the callback has
    // returned, sees the stop bit, and releases the state itself.
    if (!isAVConnConnected(conn)) {
        if (!ownThread) waitForReadThread(conn);
        return AV_ER_INVALID_ARG;
    }
    if (info.m_bNewAVAPIProtocol != 0) info.bbrThread.join();  // the sender never takes the lock
    if (ownThread) {
        releaseStateAtReadEnd(conn);
        return 0;
    }
    waitForReadThread(conn);
    __unInitAVConnAVInfo(conn);
    return 0;
}

int32_t _avStop(IVemroAV* av) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    return _avStopInner(av, AV_STOP_BY_USER);
}

namespace {

/// An exit on another connection's read thread, while this connection's loop runs: its lock may be held
/// by its own read thread inside a callback that waits for the caller's connection. The flag alone ends
/// a start that waits for a login, which then releases what it made; a connected connection ignores it.
bool exitWithoutWaiting(AVConn* conn) {
    if (!mustNotWaitForReadLoop(conn)) return false;
    AVInfo_t& info = conn->avInfo;
    (isServerRole(conn) ? info.bForceExitServer : info.bForceExitClient) = 1;
    avWakeSendWaiters(conn);
    avProgress().notify();
    return true;
}

}  // namespace

int32_t _avExit(IVemroAV* av) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    AVConn* conn = avConnOf(av);
    AVInfo_t& info = conn->avInfo;
    if (exitWithoutWaiting(conn)) return isAVConnConnected(conn) ? AV_ER_INVALID_ARG : 0;
    avConnectionLock(conn);
    const ScopeExit unlock([conn] {
        avConnectionUnlock(conn);
        avProgress().notify();
    });
    (isServerRole(conn) ? info.bForceExitServer : info.bForceExitClient) = 1;
    avWakeSendWaiters(conn);
    if (isAVConnConnected(conn)) return AV_ER_INVALID_ARG;  // only the stop bits end a connection
    IVemroChannel* channel = conn->channelInterface;
    channel->ops.Remove(channel);
    channel->ops.Disconnect(channel);
    if (onReadThreadOf(conn)) {
        releaseStateAtReadEnd(conn);  // as a stop made there
        return 0;
    }
    waitForReadThread(conn);
    __unInitAVConnAVInfo(conn);
    return 0;
}

void pelx::av::stopHeldIndex(int32_t index, IVemroAV* av, const char* name) {
    const int32_t result = av->Stop(av);
    LOG_D("%s(%d), ret[%d]", name, index, result);
    // While a start still runs, the stop only makes it fail, and the start frees the index itself. The
    // index goes while this call still counts as running, which keeps the module's end waiting.
    if (result >= 0) _freeAvIndex(index);
    _VemroAvInterfaceDereference(index, name);
}

namespace {

void stopIndex(int32_t index, const char* name) {
    IVemroAV* av = nullptr;
    if (_VemroAvInterfaceReference(index, &av, name) != 0) return;
    // On another connection's read thread, whose connection this one's callback may be stopping too.
    if (leaveStopToReadEnd(avConnOf(av), index, name)) return;
    stopHeldIndex(index, av, name);
}

void exitPair(int32_t SID, uint8_t ChID, const char* name) {
    const int32_t index = _getAvIndex(SID, ChID);
    IVemroAV* av = nullptr;
    if (index < 0 || _VemroAvInterfaceReference(index, &av, name) != 0) return;
    LOG_D("%s [%d] SID[%d] CH[%d]", name, index, SID, ChID);
    const int32_t result = av->Exit(av);
    LOG_D("%s(%d, %d), ret[%d]", name, SID, ChID, result);
    _VemroAvInterfaceDereference(index, name);
}

}  // namespace

void avServStop(int32_t avIndex) {
    stopIndex(avIndex, "avServStop");
    LOG_D("avServStop: %d", avIndex);
}

void avClientStop(int32_t avIndex) {
    stopIndex(avIndex, "avClientStop");
}

void avServExit(int32_t nSID, uint8_t ChID) {
    exitPair(nSID, ChID, "avServExit");
}

void avClientExit(int32_t nSID, uint8_t ChID) {
    exitPair(nSID, ChID, "avClientExit");
}
