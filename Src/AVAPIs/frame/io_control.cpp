// IO control on the frame protocol: each message sent alone and repeated until the peer acknowledges
// it, the receiver's queue of application messages, and the inner messages. The application's threads
// and the read thread, under the connection lock.
#include <algorithm>

#include "frame/frame_protocol.h"
#include "qova_log.h"
#include "receive/receive_parts.h"
#include "scope.h"
#include "send/send_packet.h"

namespace pelx::av::frame {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};
/// How often a waiting send looks again, and a waiting receive.
constexpr uint32_t kSendLookMs = 20;
constexpr uint32_t kReceiveLookMs = 40;
constexpr uint16_t kMaxDelayMs = 500;
constexpr size_t kDelayRecordBytes = 2;
// The peer's versions from which it takes what an inner message asks.
constexpr uint16_t kSerialResetFromVersion = 4;
constexpr uint16_t kExpectedFrameFromVersion = 6;

/// An IO message goes out at once. Then the sender looks again every kSendLookMs and writes once the
/// sending interval has passed since its last write, so that a short measured interval never repeats a
/// message more often than the looks come. An acknowledgement wakes the sender at once; a wake between
/// two looks writes nothing.
class RepeatUntilAcknowledged {
public:
    /// The write's result, or 0 when the message was not due.
    int32_t sendIfDue(AVConn* conn, AVPacketHead& head, Bytes body) {
        if (!first_ && !nextLook_.passed()) return 0;
        nextLook_ = Deadline::afterMs(kSendLookMs);
        const uint32_t now = qova_platform_GetTickCount();
        if (!first_ && now - lastSent_ < conn->avInfo.m_IOCtrlSendingTime) return 0;
        head.nSerialNo = now;
        first_ = false;
        lastSent_ = now;
        return writeFrame(conn, head, body);
    }

    /// Until when the sender waits for the acknowledgement before it looks again.
    Deadline nextLook() const { return nextLook_; }

private:
    bool first_ = true;
    uint32_t lastSent_ = 0;
    Deadline nextLook_ = Deadline::never();
};

AVPacketHead ioHead(uint8_t op, uint32_t frmNo, uint32_t size) {
    AVPacketHead head = frameHead(op, kAvHeadControl);
    head.frmNo = frmNo;
    head.payLoad = static_cast<uint16_t>(size + kIoTypeBytes);
    return head;
}

/// The message's body: its type, then its data.
size_t ioBody(uint8_t (&body)[kIoTypeBytes + kMaxIoData], uint32_t ioType, Bytes data) {
    std::memcpy(body, &ioType, kIoTypeBytes);
    if (!data.empty()) std::memcpy(body + kIoTypeBytes, data.data(), data.size());
    return kIoTypeBytes + data.size();
}

/// The acknowledgement: the received head with its op code changed and no body.
int32_t acknowledge(AVConn* conn, const AVPacketHead& received, uint8_t op) {
    AVPacketHead head = received;
    head.opCode = op;
    head.payLoad = 0;
    return writeFrame(conn, head);
}

void _avIOTypeInnerHandler(AVConn* conn, uint32_t ioType, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    const Bytes data = d.body.first(std::min<size_t>(d.head.payLoad, d.body.size())).subspan(kIoTypeBytes);
    switch (ioType) {
        case IOTYPE_INNER_RESET_VIDEO_SEND: {
            if (info.m_SorC != 1 || info.bResend == 0) return;
            LOG_D("_doIOTypeInner(.), [%d] IOTYPE_INNER_RESET_VIDEO_SEND pAVPacket->protoHead.ver[%x]",
                  info.ChID, d.head.ver);
            st_ClientReset reset{};
            if (!readRecord(data, reset)) return;
            if (d.head.ver < kSerialResetFromVersion) {
                info.m_frmNo = 0;
            } else {
                if (reset.nResetSerialNo > info.nResetVideoSerialNo)
                    info.nResetVideoSerialNo = reset.nResetSerialNo;
                LOG_D("_doIOTypeInner(.), [%d] IOTYPE_INNER_RESET_VIDEO_SEND nResetVideoSerialNo[%u]",
                      info.ChID, info.nResetVideoSerialNo);
                if (d.head.ver >= kExpectedFrameFromVersion) info.m_frmNo = reset.nExpectedFrmNo;
            }
            qova_block_FifoEmpty(info.m_pBlockFIFO);
            __resetVideoBuffer(conn);
            return;
        }
        case IOTYPE_INNER_SND_DATA_DELAY: {
            if (info.m_SorC != 1 || data.size() < kDelayRecordBytes) return;
            uint16_t delay = 0;
            std::memcpy(&delay, data.data(), sizeof delay);
            conn->avUserConfig.m_nDelay = std::min(delay, kMaxDelayMs);
            LOG_D("IOTYPE_INNER_SND_DATA_DELAY: _doIOTypeInner(.), pAVInfo->m_nDelay=%d, nDelay=%d",
                  conn->avUserConfig.m_nDelay, delay);
            LOG_D("_doIOTypeInner(.),pAVUserConfig->m_nDelay=%d, nDelay=%d", conn->avUserConfig.m_nDelay,
                  delay);
            return;
        }
        default:
            return;  // the statistics records are not sent on this protocol
    }
}

/// Why a waiting send ends early: 0 while it may go on.
int32_t sendEndedBy(AVConn* conn, int32_t written) {
    markSessionWrite(conn, written);
    if (const int32_t ended = waitEndedBy(conn); ended != 0) return ended;
    if (stoppedMeanwhile(conn))
        return conn->avInfo.m_SorC == 1 ? AV_ER_SERVER_FORCE_STOPPED : AV_ER_CLIENT_FORCE_STOPPED;
    return 0;
}

/// The inner counter runs 1 to 255, then 0, 1 and on; the number is also the one awaited.
void __getInnerIOCtrlFrmNo(AVInfo_t* info, uint32_t* frmNo) {
    *frmNo = ++info->nInnerIOCtrlSnd;
    info->nInnerIoCtrlExpectedAckNo = static_cast<uint8_t>(*frmNo);
}

/// The line that an inner send leaves when the session or a stop ended it.
void logInnerEnd(const AVInfo_t& info, int32_t code) {
    switch (code) {
        case AV_ER_SESSION_CLOSE_BY_REMOTE:
            LOG_E("avInnerSendIOCtrl(%d, %d), AV_ER_SESSION_CLOSE_BY_REMOTE", info.m_nSID, info.ChID);
            return;
        case AV_ER_REMOTE_TIMEOUT_DISCONNECT:
            LOG_E("avInnerSendIOCtrl(%d, %d), AV_ER_REMOTE_TIMEOUT_DISCONNECT", info.m_nSID, info.ChID);
            return;
        case AV_ER_INVALID_SID:
            LOG_E("avInnerSendIOCtrl(%d, %d), AV_ER_INVALID_SID", info.m_nSID, info.ChID);
            return;
        default:
            LOG_E("avInnerSendIOCtrl(%d, %d), stopped [%d]", info.m_nSID, info.ChID, code);
            return;
    }
}

}  // namespace

int32_t _avSendIOCtrl_Old(AVConn* conn, uint32_t ioType, const char* data, int32_t size) {
    if (size < 0 || (data == nullptr && size > 0)) return AV_ER_INVALID_ARG;
    if (static_cast<uint32_t>(size) > kMaxIoData) return AV_ER_EXCEED_MAX_SIZE;
    const Lock lock(conn->avConnLock);
    AVInfo_t& info = conn->avInfo;
    if (!isAVConnConnected(conn)) return AV_ER_INVALID_ARG;
    if (info.bSendIoCtrlCalling != 0) return AV_ER_IOCTRL_SEND_BUSY;
    if (const int32_t closed = _AvCheckChannelLastStatus(conn); closed < 0) return closed;
    info.bSendIoCtrlCalling = 1;
    const ScopeExit done([&] { info.bSendIoCtrlCalling = 0; });
    uint8_t body[kIoTypeBytes + kMaxIoData];
    const size_t bodySize = ioBody(body, ioType, bytesAt(data, static_cast<size_t>(size)));
    info.m_retIOCtrlResult = -1;
    const uint32_t frmNo = ++info.m_frmNoIOCtrlSnd;
    info.IoCtrlExpectedAckFrmNo = frmNo;
    info.bForceExitSendIoCtrl = 0;
    AVPacketHead head = ioHead(OPCODE_AV_IOCTRL_USER, frmNo, static_cast<uint32_t>(size));
    RepeatUntilAcknowledged repeat;
    for (;;) {
        const uint32_t seen = conn->sendWaiters.notices();
        if (info.m_retIOCtrlResult.load() != -1) {
            LOG_D("avSendIOCtrl(.ioType=0x%X,), ok", ioType);
            return 0;
        }
        const int32_t written = repeat.sendIfDue(conn, head, Bytes(body, bodySize));
        if (const int32_t ended = sendEndedBy(conn, written); ended != 0) return ended;
        if (info.bForceExitSendIoCtrl.exchange(0) != 0) return AV_ER_IOCTRL_SEND_EXITED;
        waitInState(conn, conn->sendWaiters, seen, repeat.nextLook());
        if (!info.m_bInfoReady)
            return info.m_SorC == 1 ? AV_ER_SERVER_FORCE_STOPPED : AV_ER_CLIENT_FORCE_STOPPED;
    }
}

int32_t _avSendIOCtrl_inner(AVConn* conn, uint32_t ioType, Bytes data) {
    if (data.size() > kMaxIoData) return AV_ER_EXCEED_MAX_SIZE;
    AVInfo_t& info = conn->avInfo;
    uint8_t body[kIoTypeBytes + kMaxIoData];
    const size_t bodySize = ioBody(body, ioType, data);
    info.bInnerIoctrlGotAck = 0;
    uint32_t frmNo = 0;
    __getInnerIOCtrlFrmNo(&info, &frmNo);
    AVPacketHead head = ioHead(OPCODE_AV_IOCTRL_INNER, frmNo, static_cast<uint32_t>(data.size()));
    RepeatUntilAcknowledged repeat;
    for (;;) {
        const uint32_t seen = conn->sendWaiters.notices();
        if (info.bInnerIoctrlGotAck != 0) {
            LOG_D("avInnerSendIOCtrl SID[%d] CH[%d](.ioType=0x%X,), ok", info.m_nSID, info.ChID, ioType);
            return 0;
        }
        const int32_t written = repeat.sendIfDue(conn, head, Bytes(body, bodySize));
        // A stop ends it too, so that the module's end never waits on a peer that went quiet.
        if (const int32_t ended = sendEndedBy(conn, written); ended != 0) {
            logInnerEnd(info, ended);
            return ended;
        }
        waitInState(conn, conn->sendWaiters, seen, repeat.nextLook());
        if (!info.m_bInfoReady) return AV_ER_CLIENT_FORCE_STOPPED;
    }
}

int32_t takeIoCtrl(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    const size_t bodySize = std::min<size_t>(d.head.payLoad, d.body.size());
    if (bodySize < kIoTypeBytes) return 0;
    const uint32_t frmNo = d.head.frmNo;
    // One message is in flight at a time, so a number at or below the last accepted is a repeat. Some
    // peers number from 0, and a server takes that as their first.
    const bool firstFromZero = info.m_SorC == 1 && frmNo == 0 && !info.bIOCtrlTaken;
    uint32_t ioType = 0;
    std::memcpy(&ioType, d.body.data(), sizeof ioType);
    if (frmNo > info.m_frmNoIOCtrlRcv || firstFromZero) {
        // A message for the application that finds its queue full, or no memory for its place in it, is
        // neither taken nor acknowledged: the sender repeats it until there is room, rather than hear that
        // it came.
        block_t* block = nullptr;
        if (ioType >= IOTYPE_USER_DEFINED_START) {
            if (qova_block_FifoSize(info.m_pBlockFIFOioctrl) >= conn->avUserConfig.m_maxClientBufSize)
                return 0;
            block = qova_block_Alloc(d.body.data(), static_cast<uint32_t>(bodySize), nullptr, 0);
            if (block == nullptr) return 0;
        }
        info.m_frmNoIOCtrlRcv = frmNo;
        info.bIOCtrlTaken = true;
        if (info.m_SorC == 1) {
            LOG_D("_doServAVCtrl(.), ioType=0x%X\n", ioType);
        } else {
            LOG_D("_doClientAVCtrl(), SID[%d] CH[%d] ioType=0x%X\n", info.m_nSID, info.ChID, ioType);
        }
        if (block == nullptr) {
            _avIOTypeInnerHandler(conn, ioType, d);
        } else {
            block->i_frmNo = frmNo;
            block->i_frmSize = d.head.frmSize;
            block->i_pos = d.head.packNoInFrm;
            if (qova_block_FifoPut(info.m_pBlockFIFOioctrl, block) == 0) qova_block_Release(block);
            info.m_ioFrameReady.notify();
        }
    }
    if (info.m_SorC == 1)
        LOG_V("_doServAVCtrl(.),OPCODE_AV_IOCTRL_USER,protoHead.frmNo=%d, pAVInfo->m_frmNoIOCtrlRcv=%d",
              frmNo, info.m_frmNoIOCtrlRcv);
    return acknowledge(conn, d.head, OPCODE_AV_IOCTRL_USER_ACK);
}

void takeIoCtrlAck(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    if (d.head.nSerialNo != 0) {
        const auto measured = static_cast<int32_t>(qova_platform_GetTickCount() - d.head.nSerialNo);
        const auto half = static_cast<int32_t>(sendIntervalMs(conn) / 2);
        info.m_IOCtrlSendingTime = static_cast<uint32_t>(measured > 0 && measured <= half ? measured : half);
    }
    if (d.head.opCode == OPCODE_AV_IOCTRL_USER_ACK) {
        if (d.head.frmNo == info.IoCtrlExpectedAckFrmNo) info.m_retIOCtrlResult = 0;
    } else if (info.m_SorC == 0) {
        LOG_D(
            "_doClientAVCtrl(), SID[%d] CH[%d] RECV OPCODE_AV_IOCTRL_INNER_ACK protoHead.frmNo[%d] "
            "nInnerIoCtrlExpectedAckNo[%d]\n",
            info.m_nSID, info.ChID, d.head.frmNo, info.nInnerIoCtrlExpectedAckNo);
        if (d.head.frmNo == info.nInnerIoCtrlExpectedAckNo) info.bInnerIoctrlGotAck = 1;
    }
    conn->sendWaiters.notify();
}

int32_t takeInnerIo(AVConn* conn, const FrameDatagram& d) {
    AVInfo_t& info = conn->avInfo;
    const size_t bodySize = std::min<size_t>(d.head.payLoad, d.body.size());
    if (bodySize < kIoTypeBytes) return 0;
    // The count runs 1 to 255 and then 0 (some peers start at 0): a 0 after a 0 is a repeat whose
    // acknowledgement was lost, and taken again it would number the stream anew under frames already
    // sent after the first.
    const bool zeroIsNew = info.nInnerIOCtrlRcv != 0 || !info.bInnerIoTaken;
    if (d.head.frmNo > info.nInnerIOCtrlRcv || (d.head.frmNo == 0 && zeroIsNew)) {
        info.bInnerIoTaken = true;
        uint32_t ioType = 0;
        std::memcpy(&ioType, d.body.data(), sizeof ioType);
        LOG_D("_doServAVCtrl(.), ioType=0x%X", ioType);
        info.nInnerIOCtrlRcv = static_cast<uint8_t>(d.head.frmNo);
        _avIOTypeInnerHandler(conn, ioType, d);
    }
    LOG_V("_doServAVCtrl(.),OPCODE_AV_IOCTRL_INNER,protoHead.frmNo=%d, pAVInfo->m_frmNoIOCtrlRcv=%d",
          d.head.frmNo, info.m_frmNoIOCtrlRcv);
    return acknowledge(conn, d.head, OPCODE_AV_IOCTRL_INNER_ACK);
}

int32_t _avRecvIOCtrl_old(AVConn* conn, uint32_t* ioType, char* buffer, int32_t bufferSize,
                          uint32_t timeoutMs) {
    if (ioType == nullptr || buffer == nullptr) return AV_ER_INVALID_ARG;
    AVInfo_t& info = conn->avInfo;
    // It looks once more after the time asked for has passed: a wait of 200 ms looks 7 times in 240 ms.
    const Deadline end = Deadline::afterMs(int64_t{timeoutMs / kReceiveLookMs + 1} * kReceiveLookMs);
    const Lock lock(conn->avConnLock);
    if (!isAVConnConnected(conn)) return AV_ER_INVALID_ARG;
    for (;;) {
        const uint32_t seen = info.m_ioFrameReady.notices();
        if (!info.m_bInfoReady)
            return info.m_SorC == 1 ? AV_ER_SERVER_FORCE_STOPPED : AV_ER_CLIENT_FORCE_STOPPED;
        if (block_t* message = qova_block_FifoGet(info.m_pBlockFIFOioctrl)) {
            const int32_t length = static_cast<int32_t>(message->i_buffer - kIoTypeBytes);
            if (length > bufferSize) {
                if (qova_block_FifoPrepend(info.m_pBlockFIFOioctrl, message) == 0)
                    qova_block_Release(message);
                return AV_ER_BUFPARA_MAXSIZE_INSUFF;
            }
            std::memcpy(ioType, message->p_buffer, kIoTypeBytes);
            if (length > 0)
                std::memcpy(buffer, message->p_buffer + kIoTypeBytes, static_cast<size_t>(length));
            qova_block_Release(message);
            info.bForceExitRcvIoCtrl = 0;
            return length;
        }
        if (const int32_t fate = sessionFate(conn); fate != 0) return fate;
        if (info.force_stop_server != 0) return AV_ER_SERVER_FORCE_STOPPED;
        if (info.force_stop_client != 0) return AV_ER_CLIENT_FORCE_STOPPED;
        if (timeoutMs == 0) return AV_ER_DATA_NOREADY;
        if (end.passed()) return AV_ER_TIMEOUT;
        // A session's end is not told to the wait, so it looks again on each step.
        waitInState(conn, info.m_ioFrameReady, seen, std::min(end, Deadline::afterMs(kReceiveLookMs)));
    }
}

}  // namespace pelx::av::frame
