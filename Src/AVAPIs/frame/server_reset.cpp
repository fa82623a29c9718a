// The device's side of the buffer reset: the reset call, which empties what the server keeps and repeats
// its message until the client answers, and the answer that the read thread takes. Both under the
// connection lock, which the call lets go while it waits.
#include "frame/frame_protocol.h"
#include "qova_log.h"

namespace pelx::av::frame {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};
constexpr uint32_t kFallbackStepMs = 100;

bool sent(AV_BUFFER_RESET_STATUS status) {
    return status == RESET_SENT;
}

void __resetAudioBuffer(AVConn* conn) {
    __unInitAVConnAudioSlot(conn);
}

bool resetPending(const AVInfo_t& info, uint32_t target) {
    switch (target) {
        case kResetVideo:
            return sent(info.eVideoResetStatus);
        case kResetAudio:
            return sent(info.eAudioResetStatus);
        default:
            return sent(info.eVideoResetStatus) || sent(info.eAudioResetStatus);
    }
}

/// The target's statuses back to RESET_OK, as a reset that ends without its answer leaves them.
void __resetResetStatus(AVInfo_t& info, uint32_t target) {
    _resetResetStatus(&info, static_cast<AV_RESET_TARGET>(target));
}

/// Why a reset that is waiting ends early, with the name it logs; 0 while it may go on.
int32_t resetEndedBy(AVConn* conn, int32_t written, const char*& name) {
    AVInfo_t& info = conn->avInfo;
    markSessionWrite(conn, written);
    if (info.m_bExit != 0) {
        name = "AV_ER_SESSION_CLOSE_BY_REMOTE";
        return AV_ER_SESSION_CLOSE_BY_REMOTE;
    }
    if (info.m_bAbortedSess != 0) {
        name = "AV_ER_REMOTE_TIMEOUT_DISCONNECT";
        return AV_ER_REMOTE_TIMEOUT_DISCONNECT;
    }
    if (info.m_bInvalidSID != 0) {
        name = "AV_ER_INVALID_SID";
        return AV_ER_INVALID_SID;
    }
    if (info.force_stop_client != 0 || (info.m_SorC == 0 && CheckAvConnForceStoped(conn) != 0)) {
        name = "force_stop_client";
        return AV_ER_CLIENT_FORCE_STOPPED;
    }
    if (info.force_stop_server != 0 || !isAVConnConnected(conn) || CheckAvConnForceStoped(conn) != 0) {
        name = "force_stop_server";
        return AV_ER_SERVER_FORCE_STOPPED;
    }
    return 0;
}

AVPacketHead resetHead() {
    AVPacketHead head = frameHead(OPCODE_AV_RESET_BUFFER, kAvHeadControl);
    head.payLoad = sizeof(st_ResetData);
    return head;
}

uint32_t stepMs(const AVConn* conn) {
    const uint32_t interval = sendIntervalMs(conn);
    return interval > 0 ? interval : kFallbackStepMs;
}

/// A reset given up for want of its answer is kept, to be repeated with the next frame sent.
void keepUnanswered(AVInfo_t& info, const st_ResetData& body, uint32_t step) {
    info.unansweredReset = {.pending = true,
                            .type = body.nResetType,
                            .videoSerial = body.nVideoSerialNo,
                            .audioSerial = body.nAudioSerialNo,
                            .lastSentMs = qova_platform_GetTickCount() - step};
}

/// The answer to a reset given up: no frame of what it reset was sent since, so the client goes on from
/// the numbers that it answered with, as after an answer in time.
void takeLateAnswer(AVInfo_t& info, const st_ResetAckData& answer) {
    UnansweredReset& late = info.unansweredReset;
    if (!late.pending || answer.nResetType != late.type) return;
    late.pending = false;
    if (late.type != kResetAudio) info.m_frmNo = answer.nVideoFrmNo;
    if (late.type != kResetVideo) info.sendFrmCount = answer.nAudioFrmNo;
}

}  // namespace

int32_t heldByUnansweredReset(AVConn* conn, bool video) {
    AVInfo_t& info = conn->avInfo;
    UnansweredReset& late = info.unansweredReset;
    if (!late.pending || late.type == (video ? kResetAudio : kResetVideo)) return 0;
    const uint32_t now = qova_platform_GetTickCount();
    if (now - late.lastSentMs >= stepMs(conn)) {
        late.lastSentMs = now;
        const st_ResetData body{late.type, late.videoSerial, late.audioSerial};
        const int32_t written = writeFrameRecord(conn, resetHead(), body);
        LOG_D(
            "avServResetBuffer(.), SID[%d] chID[%d] SEND OPCODE_AV_RESET_BUFFER stResetData "
            "nVideoSerialNo[%d] "
            "nAudioSerialNo[%d]",
            info.m_nSID, info.ChID, body.nVideoSerialNo, body.nAudioSerialNo);
        if (markSessionWrite(conn, written)) return sessionWriteCode(written);
    }
    return AV_ER_EXCEED_MAX_SIZE;
}

int32_t takeResetAnswer(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    st_ResetAckData answer{};
    if (!readRecord(d.body, answer)) return -1;
    LOG_D("_doServAVCtrl(.), [%d] RECV OPCODE_AV_RESET_BUFFER_ACK nVideoSerialNo[%d] nAudioSerialNo[%d]",
          info.ChID, answer.nVideoSerialNo, answer.nAudioSerialNo);
    const bool videoMatches = answer.nVideoSerialNo == info.nResetVideoSerialNo;
    const bool audioMatches = answer.nAudioSerialNo == info.nResetAudioSerialNo;
    if ((answer.nResetType == kResetVideo && !videoMatches) ||
        (answer.nResetType == kResetAudio && !audioMatches) ||
        (answer.nResetType == kResetAll && !(videoMatches && audioMatches)))
        return -1;
    takeLateAnswer(info, answer);
    if (sent(info.eVideoResetStatus)) {
        info.m_frmNo = answer.nVideoFrmNo;
        info.eVideoResetStatus = RESET_OK;
    }
    if (sent(info.eAudioResetStatus)) {
        info.sendFrmCount = answer.nAudioFrmNo;
        info.eAudioResetStatus = RESET_OK;
    }
    LOG_D("_doServAVCtrl(.), [%d] nResetVideoSerialNo[%d] nResetAudioSerialNo[%d]", info.ChID,
          info.nResetVideoSerialNo, info.nResetAudioSerialNo);
    conn->sendWaiters.notify();
    return 0;
}

void __resetVideoBuffer(AVConn* conn) {
    _resetVideoBuffer(&conn->avInfo);
}

int32_t _avServResetBuffer_old(AVConn* conn, uint32_t target, uint32_t timeoutMs) {
    const Lock lock(conn->avConnLock);
    AVInfo_t& info = conn->avInfo;
    if (!isAVConnConnected(conn)) return AV_ER_INVALID_ARG;
    if (!isServerRole(conn)) return AV_ER_NO_PERMISSION;
    if (target > kResetAll) return AV_ER_INVALID_ARG;
    // One reset at a time, as on the packet protocol: the answer to one would end the other's wait, and
    // the time-out of one would let the other's frames go before the client took its serials.
    if (resetPending(info, kResetAll)) return AV_ER_CLEAN_BUFFER_RUNNING;
    st_ResetData body{target, 0, 0};
    info.unansweredReset.pending = false;  // this one supersedes it, with higher serials
    if (target != kResetAudio) {
        info.eVideoResetStatus = RESET_SENT;
        body.nVideoSerialNo = ++info.nResetVideoSerialNo;
        __resetVideoBuffer(conn);
    }
    if (target != kResetVideo) {
        info.eAudioResetStatus = RESET_SENT;
        body.nAudioSerialNo = ++info.nResetAudioSerialNo;
        __resetAudioBuffer(conn);
    }
    const AVPacketHead head = resetHead();
    const uint32_t step = stepMs(conn);
    for (uint32_t waits = 0; resetPending(info, target); ++waits) {
        if (timeoutMs != 0 && waits > timeoutMs / step) {
            __resetResetStatus(info, target);
            // The serials stay raised, as the client may have taken them: the message is repeated, and
            // the frames that it reset wait, until it is answered, so that no frame goes out on a serial
            // or a number that the client drops.
            keepUnanswered(info, body, step);
            return AV_ER_TIMEOUT;
        }
        const int32_t written = writeFrameRecord(conn, head, body);
        LOG_D(
            "avServResetBuffer(.), SID[%d] chID[%d] SEND OPCODE_AV_RESET_BUFFER stResetData "
            "nVideoSerialNo[%d] "
            "nAudioSerialNo[%d]",
            info.m_nSID, info.ChID, body.nVideoSerialNo, body.nAudioSerialNo);
        LOG_D(
            "avServResetBuffer(.), SID[%d] chID[%d] SEND OPCODE_AV_RESET_BUFFER nResetVideoSerialNo[%d] "
            "nResetAudioSerialNo[%d]",
            info.m_nSID, info.ChID, info.nResetVideoSerialNo, info.nResetAudioSerialNo);
        const char* name = "";
        if (const int32_t ended = resetEndedBy(conn, written, name); ended != 0) {
            __resetResetStatus(info, target);
            LOG_E("avServResetBuffer(.) SID[%d] chID[%d] %s", info.m_nSID, info.ChID, name);
            return ended;
        }
        // The answer notifies the waiters, so the step is only the time between repeats.
        const Deadline next = Deadline::afterMs(step);
        while (resetPending(info, target) && !next.passed() && !stoppedMeanwhile(conn)) {
            const uint32_t seen = conn->sendWaiters.notices();
            if (!resetPending(info, target)) break;
            waitInState(conn, conn->sendWaiters, seen, next);
        }
        if (!conn->avInfo.m_bInfoReady) return AV_ER_SERVER_FORCE_STOPPED;
    }
    return 0;
}

}  // namespace pelx::av::frame

int32_t _resetVideoBuffer(AVInfo_t* info) {
    const pelx::Lock lock(info->m_resendBufferLock);
    qova_block_FifoEmpty(info->m_pBlockFIFOResend);
    return 0;
}

void _resetResetStatus(AVInfo_t* info, AV_RESET_TARGET target) {
    if (target != RESET_AUDIO) info->eVideoResetStatus = RESET_OK;
    if (target != RESET_VIDEO) info->eAudioResetStatus = RESET_OK;
}
