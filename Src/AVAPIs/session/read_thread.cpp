// The read thread of a connection ("avConnReadThread"): reads its channel, notices a session that ends,
// a stop or an exit, and hands each datagram to the engine under the connection lock. Also the close
// callback, which the core calls on its own thread when the session goes.
#include "session/read_thread.h"

#include <utility>

#include "core_internal.h"
#include "frame/frame_protocol.h"
#include "message/head.h"
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "qova_log.h"
#include "receive/receive_engine.h"
#include "send/send_engine.h"
#include "session/start_config.h"
#include "thread.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

/// A server tells a DTLS client in plain text that it speaks plain.
constexpr char kDtlsDataNotice[] = "recv dtls data!";

Event gAvProgress;

/// The connection whose read thread this is; none on every other thread.
thread_local const AVConn* tReadThreadOf = nullptr;

/// Ends the sender and the reader, and every call that waits, as a stop by the module does.
void raiseModuleStop(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    (isServerRole(conn) ? info.force_stop_server : info.force_stop_client).fetch_or(AV_STOP_BY_SDK);
}

bool sessionGone(const AVConn* conn) {
    return conn->avInfo.ePELXChannelStatus.load() != PELX_CHANNEL_OK;
}

/// Records what a session error means for the waiting calls. True when the thread is to end.
bool takeReadError(AVConn* conn, int32_t result) {
    AVInfo_t& info = conn->avInfo;
    switch (result) {
        case PELX_ER_SESSION_CLOSE_BY_REMOTE:
            info.m_bExit = 1;
            LOG_D("[avConnReadThread] PELX_ER_SESSION_CLOSE_BY_REMOTE break!\n");
            return true;
        case PELX_ER_REMOTE_TIMEOUT_DISCONNECT:
            info.m_bAbortedSess = 1;
            LOG_D("[avConnReadThread] PELX_ER_REMOTE_TIMEOUT_DISCONNECT break!\n");
            return true;
        case PELX_ER_INVALID_SID:
            info.m_bInvalidSID = 1;
            LOG_D("[avConnReadThread] PELX_ER_INVALID_SID break!\n");
            return true;
        case AV_ER_INTERNAL_GET_DTLS_DATA: {
            LOG_D("[avConnReadThread] AV_ER_INTERNAL_GET_DTLS_DATA");
            if (info.m_SorC == 0) {
                info.m_bUnexpectedDtlsData = 1;  // the start answers that the server speaks DTLS
                return true;
            }
            IVemroChannel* channel = conn->channelInterface;
            channel->ops.Write(channel, kDtlsDataNotice, sizeof(kDtlsDataNotice) - 1);
            return false;
        }
        case 0:
        case PELX_ER_TIMEOUT:
            return false;  // nothing arrived
        default:
            LOG_E("avConnReadThread error[%d]\n", result);
            return false;
    }
}

/// Hands one datagram on. A server's answer that met a failed session ends the thread.
bool dispatch(AVConn* conn, uint8_t* datagram, int32_t size, uint32_t peerCoreVersion) {
    AVInfo_t& info = conn->avInfo;
    if (size < static_cast<int32_t>(kMinAvDatagram)) return false;
    const HeadContext context{info.m_SorC == 1, info.m_bNewAVAPIProtocol != 0, info.m_bNewAVAPIServer != 0,
                              peerCoreVersion, PELX_Get_Remote_ProtocolVersion(info.m_nSID)};
    const HeadRoute route =
        routeDatagram(Bytes(datagram, static_cast<size_t>(size)), context, info.remote_version);
    switch (route) {
        case HeadRoute::packetEngine: {
            const int32_t result = _doAVTransNew(conn, datagram, size);
            if (info.m_SorC != 1) return false;
            return result == PELX_ER_SESSION_CLOSE_BY_REMOTE || result == PELX_ER_REMOTE_TIMEOUT_DISCONNECT ||
                           result == PELX_ER_INVALID_SID
                       ? takeReadError(conn, result)
                       : false;
        }
        case HeadRoute::frameControl:
        case HeadRoute::frameData: {
            const int32_t result = frame::dispatchFrame(conn, Bytes(datagram, static_cast<size_t>(size)),
                                                        route == HeadRoute::frameControl);
            return frame::sessionWriteCode(result) != 0 && takeReadError(conn, result);
        }
        case HeadRoute::unknownType:
            LOG_E("Unknowned! pAVPacket type (%d)", datagram[0]);
            return false;
        case HeadRoute::drop:
            return false;
    }
    return false;
}

void readLoop(AVConn* conn, const SessionChannel& session, uint32_t peerCoreVersion) {
    IVemroChannel* channel = conn->channelInterface;
    uint8_t buffer[PELX_MAX_PACKET_SIZE];
    for (;;) {
        const int32_t status = session.status();
        if (status < 0) {
            LOG_V("[PELX_Check_Session_Status] avConnReadThread break: ret[%d] %d %s\n", status,
                  session.sid(), "");
            return;
        }
        if (sessionGone(conn)) return;
        const int32_t result = channel->ops.Read(channel, reinterpret_cast<char*>(buffer), sizeof(buffer));

        avConnectionLock(conn);
        // A read that found nothing settles nothing, and so wakes none of the waiting starts.
        bool idle = false;
        const ScopeExit unlock([conn, &idle] {
            avConnectionUnlock(conn);
            if (!idle) gAvProgress.notify();
        });
        if (CheckAvConnForceStoped(conn) == 1 || sessionGone(conn)) {
            LOG_D("[avConnReadThread] AvConnForceStoped break!\n");
            return;
        }
        if (result <= 0) {
            if (takeReadError(conn, result)) return;
            idle = result == 0 || result == PELX_ER_TIMEOUT;
            continue;
        }
        if (_checkAVConnAVClientStoped(conn) != 0) {
            LOG_D("[avConnReadThread] AVClientStoped break!\n");
            return;
        }
        if (dispatch(conn, buffer, result, peerCoreVersion)) return;
    }
}

}  // namespace

namespace pelx::av {

Event& avProgress() {
    return gAvProgress;
}

bool onReadThreadOf(const AVConn* conn) {
    return tReadThreadOf != nullptr && tReadThreadOf == conn;
}

bool onAnyReadThread() {
    return tReadThreadOf != nullptr;
}

bool startReadThread(AVConn* conn) {
    // The thread of an earlier start has ended its loop; what is left of it ends without the lock.
    if (conn->bReadThreadRunning.load() == 0) conn->readThread.join();
    conn->bReadThreadRunning = 1;
    {
        const Lock lock(conn->readEndLock);
        conn->readEndOpen = true;
        conn->releaseStateAtReadEnd = false;
        conn->releaseIndexAtReadEnd = -1;
        conn->stopIndexAtReadEnd = -1;
    }
    if (conn->readThread.start(avConnReadThread, conn)) return true;
    const Lock lock(conn->readEndLock);
    conn->readEndOpen = false;
    conn->bReadThreadRunning = 0;
    return false;
}

void releaseStateAtReadEnd(AVConn* conn) {
    const Lock lock(conn->readEndLock);
    conn->releaseStateAtReadEnd = true;
}

bool leaveIndexToReadEnd(AVConn* conn, int32_t index) {
    const Lock lock(conn->readEndLock);
    if (!onReadThreadOf(conn) && !conn->readEndOpen) return false;
    conn->releaseIndexAtReadEnd = index;
    return true;
}

bool mustNotWaitForReadLoop(AVConn* conn) {
    if (!onAnyReadThread() || onReadThreadOf(conn)) return false;
    const Lock lock(conn->readEndLock);
    return conn->readEndOpen;
}

bool leaveStopToReadEnd(AVConn* conn, int32_t index, const char* name) {
    if (!mustNotWaitForReadLoop(conn)) return false;
    // The module's stop bit ends both threads and every waiting call now, whatever the callback that the
    // read thread may be inside does; the stop itself, which may wait for the sender, follows there. It
    // is raised first, as the connection may be gone as soon as the read thread has the stop.
    raiseModuleStop(conn);
    gAvProgress.notify();
    avWakeSendWaiters(conn);
    IVemroChannel* channel = conn->channelInterface;
    LOG_D("%s(%d) left to avConnReadThread SID[%d] CH[%d]", name, index, channel->ops.GetSID(channel),
          channel->ops.GetChID(channel));
    bool second = false;
    {
        const Lock lock(conn->readEndLock);
        // Its loop ended meanwhile: the caller's stop waits only for what is left of the thread.
        if (!conn->readEndOpen) return false;
        second = conn->stopIndexAtReadEnd >= 0;
        if (!second) {
            conn->stopIndexAtReadEnd = index;
            conn->stopNameAtReadEnd = name;
        }
    }
    // A stop that another one left already answers nothing more: this call's reference goes at once.
    if (second) _VemroAvInterfaceDereference(index, name);
    return true;
}

void waitForReadThread(AVConn* conn) {
    for (;;) {
        const uint32_t seen = gAvProgress.notices();
        if (conn->bReadThreadRunning.load() == 0) {
            // Past its loop the thread takes no lock, so it is joined with the lock held.
            conn->readThread.join();
            return;
        }
        avConnectionUnlock(conn);
        gAvProgress.waitForNotice(seen, Deadline::afterMs(kStartStepMs));
        avConnectionLock(conn);
    }
}

}  // namespace pelx::av

void* avConnReadThread(void* argument) {
    auto* conn = static_cast<AVConn*>(argument);
    tReadThreadOf = conn;
    qova_platform_set_thread_name("avConnReadThread");
    IVemroChannel* channel = conn->channelInterface;
    const int32_t sid = channel->ops.GetSID(channel);
    const uint8_t chid = channel->ops.GetChID(channel);
    // Bound to this session, so that a later session on the same SID reads as gone.
    const SessionChannel session(sid, chid);
    st_SInfoEx info{};
    info.size = sizeof(info);
    PELX_Session_Check_Ex(sid, &info);
    LOG_D("start avConnReadThread SID[%d] CH[%d]\n", sid, chid);

    readLoop(conn, session, info.PELXVersion);

    LOG_D("avConnReadThread ends. SID[%d] CH[%d]\n", sid, chid);
    int32_t stopIndex = -1;
    const char* stopName = nullptr;
    {
        // From here on other threads leave nothing more, and wait for this one instead.
        const Lock lock(conn->readEndLock);
        conn->readEndOpen = false;
        stopIndex = std::exchange(conn->stopIndexAtReadEnd, -1);
        stopName = conn->stopNameAtReadEnd;
    }
    // On its own thread the stop leaves the state and the index to what follows.
    if (stopIndex >= 0) stopHeldIndex(stopIndex, &conn->avInterface.av, stopName);
    bool releaseState = false;
    int32_t index = -1;
    {
        const Lock lock(conn->readEndLock);
        releaseState = conn->releaseStateAtReadEnd;
        index = conn->releaseIndexAtReadEnd;
    }
    if (releaseState) {
        const Lock lock(conn->avConnLock);
        __unInitAVConnAVInfo(conn);
    }
    if (index >= 0) {
        // Nobody else holds the connection any more, and nobody waits for this thread: it lets itself go
        // and finishes the release that it left for now.
        conn->readThread.detach();
        conn->bReadThreadRunning = 0;
        finishReleaseOnReadThread(index);
        tReadThreadOf = nullptr;
        gAvProgress.notify();
        return nullptr;
    }
    tReadThreadOf = nullptr;
    conn->bReadThreadRunning = 0;  // from here on the connection may be freed
    gAvProgress.notify();
    return nullptr;
}

void avConnChannelCloseCB(int32_t SID, uint8_t channel, PELXChannelStatus_e status, void* argument) {
    auto* conn = static_cast<AVConn*>(argument);
    if (!_IsAvInitialized() || conn == nullptr) return;
    if (status != PELX_DEINITIALIZED && status != PELX_SESSION_CLOSE) return;
    IVemroChannel* own = conn->channelInterface;
    if (SID != own->ops.GetSID(own) || channel != own->ops.GetChID(own)) {
        LOG_D("avConnChannelCloseCB with unknown SID[%d] chID[%d], my SID[%d] chID[%d]", SID, channel,
              own->ops.GetSID(own), own->ops.GetChID(own));
        return;
    }
    AVInfo_t& info = conn->avInfo;
    info.ePELXChannelStatus = status;
    // Both threads end now, before the SID can carry another session; the module's stop bit ends the
    // sender, the status the reader.
    raiseModuleStop(conn);
    if (status == PELX_SESSION_CLOSE) {
        LOG_D("PELX session closed, but av channel [%d][%d] is still used!", SID, channel);
    } else {
        LOG_D("PELX deinitialized, but av channel [%d][%d] is still used!", SID, channel);
    }
    gAvProgress.notify();
    avWakeSendWaiters(conn);
}
