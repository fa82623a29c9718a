// The IO-control send waits on the connection's waiter event rather than polling: the acknowledgement,
// the exit call and the stop notify it. Between notices it checks the session every 20 ms, as often as
// a poll would have, because the session's end comes from the core, which knows nothing of the event.
#include "send/ioctrl_send.h"

#include "frame/frame_protocol.h"
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "qova_log.h"
#include "scope.h"
#include "send/send_engine.h"
#include "send/send_packet.h"
#include "send/send_queues.h"

namespace {

using namespace pelx::av;

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};
constexpr uint32_t kSessionCheckMs = 20;

int32_t channelClosedCode(const AVConn* conn) {
    switch (conn->avInfo.ePELXChannelStatus.load()) {
        case PELX_DEINITIALIZED:
            return AV_ER_PELX_DEINITIALIZED;
        case PELX_SESSION_CLOSE:
            return AV_ER_CHANNEL_SESSION_CLOSED;
        default:
            return 0;
    }
}

/// A stop, or a state that a stop released: 0 when neither.
int32_t stoppedCode(const AVConn* conn) {
    const AVInfo_t& info = conn->avInfo;
    if (info.force_stop_server != 0) return AV_ER_SERVER_FORCE_STOPPED;
    if (info.force_stop_client != 0) return AV_ER_CLIENT_FORCE_STOPPED;
    if (info.m_nSID == -1) return info.m_SorC == 1 ? AV_ER_SERVER_FORCE_STOPPED : AV_ER_CLIENT_FORCE_STOPPED;
    return 0;
}

/// The session's end, as the read thread noted it or as the core reports it now, noted in turn for the
/// calls that look later: 0 while the session lasts.
int32_t sessionEndCode(AVConn* conn) {
    AVInfo_t& info = conn->avInfo;
    const int32_t status = PELX_Check_Session_Status(info.m_nSID);
    if (info.m_bExit != 0 || status == PELX_ER_SESSION_CLOSE_BY_REMOTE) {
        info.m_bExit = 1;
        return AV_ER_SESSION_CLOSE_BY_REMOTE;
    }
    if (info.m_bAbortedSess != 0 || status == PELX_ER_REMOTE_TIMEOUT_DISCONNECT) {
        info.m_bAbortedSess = 1;
        return AV_ER_REMOTE_TIMEOUT_DISCONNECT;
    }
    if (info.m_bInvalidSID != 0 || status == PELX_ER_INVALID_SID) {
        info.m_bInvalidSID = 1;
        return AV_ER_INVALID_SID;
    }
    return 0;
}

}  // namespace

namespace pelx::av {

int32_t waitEndedBy(AVConn* conn) {
    if (const int32_t stopped = stoppedCode(conn); stopped != 0) return stopped;
    return sessionEndCode(conn);
}

std::optional<int32_t> waitOutcome(AVConn* conn, bool answered) {
    if (const int32_t stopped = stoppedCode(conn); stopped != 0) return stopped;
    if (answered) return 0;
    if (const int32_t ended = sessionEndCode(conn); ended != 0) return ended;
    return std::nullopt;
}

void waitForPeer(AVConn* conn, uint32_t seen, uint32_t periodMs) {
    waitInState(conn, conn->sendWaiters, seen, pelx::Deadline::afterMs(periodMs));
}

}  // namespace pelx::av

int32_t avSendIOCtrlFrame(AVConn* conn, uint32_t ioType, const char* buffer, int32_t size, uint8_t flags) {
    if (size < 0 || (buffer == nullptr && size > 0)) return AV_ER_INVALID_ARG;
    if (size >= kMaxIoMessageBytes) return AV_ER_EXCEED_MAX_SIZE;
    const pelx::Lock lock(conn->avConnLock);
    AvSendState& send = sendState(conn);
    if (send.bSendIoCtrlCalling != 0) return AV_ER_IOCTRL_SEND_BUSY;
    if (flags == OPCODE_AV_IOCTRL_USER && send.bCleanBufferCalling != 0) return AV_ER_CLEAN_BUFFER_RUNNING;
    if (const int32_t closed = channelClosedCode(conn); closed != 0) return closed;

    send.bSendIoCtrlCalling = 1;
    const pelx::ScopeExit done([&] { send.bSendIoCtrlCalling = 0; });
    // An exit asked for before this send began was meant for an earlier one.
    send.bForceExitSendIoCtrl = 0;
    uint32_t frmNo = 0;
    __getIOCtrlFrmNo(&conn->avInfo, &frmNo);
    send.m_retIOCtrlResult = -1;
    uint16_t first = 0;
    uint16_t last = 0;
    const int32_t queued =
        avPutDataToIOFrameFifo(&conn->avInfo, ioType, reinterpret_cast<const uint8_t*>(buffer),
                               static_cast<uint32_t>(size), frmNo, flags, &first, &last);
    if (queued != 0) {
        abandonIoFrame(conn->avInfo, ioType, frmNo, first, last);
        send.m_retIOCtrlResult = 0;
        return queued;
    }
    for (;;) {
        const uint32_t seen = conn->sendWaiters.notices();
        if (const auto outcome = waitOutcome(conn, send.m_retIOCtrlResult.load() != -1)) {
            if (*outcome == 0) LOG_I("avSendIOCtrlFrame ioType=(0x%X) ok", ioType);
            return *outcome;
        }
        if (send.bForceExitSendIoCtrl.exchange(0) != 0) {
            send.m_retIOCtrlResult = 0;
            avPutExitToIOFrameFifo(&conn->avInfo, ioType, frmNo, first, last);
            return AV_ER_IOCTRL_SEND_EXITED;
        }
        waitForPeer(conn, seen, kSessionCheckMs);
    }
}

int32_t _avSendIO(IVemroAV* av, uint32_t type, const char* data, int32_t size) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    AVConn* conn = avConnOf(av);
    if (!speaksPacketProtocol(conn)) return frame::_avSendIOCtrl_Old(conn, type, data, size);
    return avSendIOCtrlFrame(conn, type, data, size, OPCODE_AV_IOCTRL_USER);
}

int32_t avSendIOCtrlExitFrame(AVConn* conn) {
    const pelx::Lock lock(conn->avConnLock);
    if (!isAVConnConnected(conn)) return AV_ER_INVALID_ARG;
    AvSendState& send = sendState(conn);
    if (send.bSendIoCtrlCalling != 0 && send.m_retIOCtrlResult.load() == -1) {
        send.bForceExitSendIoCtrl = 1;
        conn->sendWaiters.notify();
    }
    return 0;
}

int32_t _avSendIOExit(IVemroAV* av) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    return avSendIOCtrlExitFrame(avConnOf(av));
}
