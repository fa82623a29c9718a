// The client's side of the clean and reset exchanges: the clean call, the answers it takes from the
// server, and the cleaning targets of the CleanBuf operation.
//
// Both sides throw away what lies between them and agree on a packet number from which the stream goes
// on: the server numbers its next frame packet one past it, and the client counts everything up to it
// as received. A remote clean jumps a quarter of the number space ahead, so that no packet still on its
// way can be taken for one of the new stream.
#include "send/clean_buffer.h"

#include "frame/frame_protocol.h"
#include "module/av_module.h"
#include "packet/sequence.h"
#include "qova_log.h"
#include "receive/receive_parts.h"
#include "scope.h"
#include "send/send_engine.h"
#include "send/send_packet.h"
#include "send/send_queues.h"

namespace {

using namespace pelx::av;

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};
constexpr uint16_t kRemoteCleanJump = 0x4000;

using pelx::fifo::releaseChain;

/// The packet number of a held entry: the assembly tree keys it by frame, so its record keeps the number.
uint16_t packetNoOf(const packet_t& entry) {
    return static_cast<uint16_t>(recvInfoOf(&entry).nFrmNo);
}

/// Moves the last frame handed on up to `frmNo`, never back: a frame that is not held when the walk
/// reaches a later one was lost whole, and is passed with it.
void passFramesTo(AvReceiveState& receive, uint32_t frmNo) {
    if (compareFrmNo(frmNo, receive.m_recvAVFrmNo.load()) > 0) receive.m_recvAVFrmNo = frmNo;
}

/// Drops the frames waiting to be read, oldest first; a local clean keeps the newest and acknowledges up
/// to just before it. It visits the frames held, whatever numbers the peer gave them, and passes the
/// numbers between them: their packets are acknowledged with the kept frame, so none of them comes again
/// and the kept frame must be the next one expected.
void dropReadyFrames(AvReceiveState& receive, bool remote) {
    packet_fifo_t* frames = receive.m_pCBlockFIFOAVFrame;
    for (uint32_t n = qova_packet_FifoGetFrmCount(frames); n > 0; --n) {
        const uint32_t frmNo = qova_packet_FifoGetMinFrmNo(frames);
        packet_t* chain = qova_packet_FifoGetByFrmNo(frames, frmNo);
        if (chain == nullptr) break;
        if (n == 1) {
            const packet_t* tail = chain;
            while (tail->p_next != nullptr) tail = tail->p_next;
            if (remote) receive.m_clientAVAckPacketNo = packetNoOf(*tail);
            if (!remote) {
                receive.m_clientAVAckPacketNo = static_cast<uint16_t>(packetNoOf(*chain) - chain->i_pos - 1);
                if (qova_packet_FifoPutFrmNo(frames, chain) == 0) releaseChain(chain);
                passFramesTo(receive, frmNo - 1);
                return;
            }
        }
        const AVRecvPacketInfo first = recvInfoOf(chain);
        (first.nPacketType == PACKET_AUDIO ? receive.m_recvAFrmNo : receive.m_recvVFrmNo) = first.nAVFrmNo;
        releaseChain(chain);
        passFramesTo(receive, frmNo);
    }
}

/// What both answers do on the client: everything up to `packetNo` and frame `frmNo` counts as received.
void skipTo(AvReceiveState& receive, uint16_t packetNo, uint32_t frmNo) {
    const pelx::Lock lock(receive.m_lostPacketQueueLock);
    const auto beyond = static_cast<uint16_t>(packetNo + 1);
    qova_packet_FifoRemoveAllFramesLessThanUint16FrmNo(receive.m_pCBlockFIFONewRecv, beyond);
    qova_packet_FifoRemoveAllFramesLessThanUint16FrmNo(receive.m_pCBlockFIFOLostPacket, beyond);
    // A loss listed beyond the new point is still missing: only an empty list clears the first loss.
    if (receive.m_clientLostPacketNo != -1 &&
        comparePacketNo(packetNo, static_cast<uint16_t>(receive.m_clientLostPacketNo)) >= 0) {
        receive.m_clientLostPacketNo =
            qova_packet_FifoCount(receive.m_pCBlockFIFOLostPacket) == 0
                ? -1
                : static_cast<int32_t>(
                      static_cast<uint16_t>(qova_packet_FifoGetFirstFrmNo(receive.m_pCBlockFIFOLostPacket)));
    }
    if (comparePacketNo(receive.m_clientAVAckPacketNo.load(), packetNo) < 0)
        receive.m_clientAVAckPacketNo = packetNo;
    for (uint16_t* position :
         {&receive.m_clientAckPacketNo, &receive.m_clientRecvPacketNo, &receive.m_clientLastAckRecvPacketNo})
        if (comparePacketNo(*position, packetNo) < 0) *position = packetNo;
    if (compareFrmNo(frmNo, receive.m_recvAVFrmNo) > 0)
        receive.m_recvAVFrmNo = receive.m_usrRecvAVFrmNo = frmNo;
    const uint32_t frameBeyond = frmNo + 1;
    for (packet_fifo_t* frames :
         {receive.m_pCBlockFIFOAVFrame, receive.m_pCBlockFIFORecvVFrame, receive.m_pCBlockFIFORecvAFrame})
        qova_packet_FifoRemoveAllFramesLessThanFrmNo(frames, frameBeyond);
}

int32_t clientHandlesCleanAnswer(AVConn* conn, const st_CleanBufNew& answer) {
    LOG_I("OPCODE_AV_CLEAN_BUFFER_ACK nSerial[%d], nPacketNo[%d], nFrmNo[%d]\n\n", answer.nSerial,
          answer.nPacketNo, answer.nFrmNo);
    AvReceiveState& receive = receiveState(conn);
    skipTo(receive, answer.nPacketNo, answer.nFrmNo);
    receive.m_cCleanRemoteBuffer = 0;
    avWakeSendWaiters(conn);
    return 0;
}

int32_t clientHandlesReset(AVConn* conn, const st_CleanBufNew& request) {
    AvSendState& send = sendState(conn);
    AvReceiveState& receive = receiveState(conn);
    if (request.nSerial == send.m_cResetBufSerial) return -1;
    send.m_cResetBufSerial = request.nSerial;
    skipTo(receive, request.nPacketNo, request.nFrmNo);
    st_CleanBufNew answer{.nSerial = request.nSerial, .nFrmNo = receive.m_recvAVFrmNo};
    {
        const pelx::Lock lock(receive.m_lostPacketQueueLock);
        answer.nPacketNo = receive.m_clientAckPacketNo;
        LOG_D("reset to avAck[%u] ack[%u] recv[%u] lastAckRecv[%u] lost[%d] frm[%u]",
              receive.m_clientAVAckPacketNo.load(), receive.m_clientAckPacketNo, receive.m_clientRecvPacketNo,
              receive.m_clientLastAckRecvPacketNo, receive.m_clientLostPacketNo,
              receive.m_recvAVFrmNo.load());
    }
    return queueInnerIO(conn, OPCODE_AV_RESET_BUFFER_1_ACK, answer);
}

}  // namespace

namespace pelx::av {

const char* endName(int32_t code) {
    switch (code) {
        case AV_ER_SESSION_CLOSE_BY_REMOTE:
            return "AV_ER_SESSION_CLOSE_BY_REMOTE";
        case AV_ER_REMOTE_TIMEOUT_DISCONNECT:
            return "AV_ER_REMOTE_TIMEOUT_DISCONNECT";
        case AV_ER_INVALID_SID:
            return "AV_ER_INVALID_SID";
        case AV_ER_SERVER_FORCE_STOPPED:
            return "force_stop_server";
        default:
            return "force_stop_client";
    }
}

int32_t queueInnerIO(AVConn* conn, uint8_t type, const st_CleanBufNew& body) {
    AVInfo_t& info = conn->avInfo;
    uint32_t frmNo = 0;
    __getIOCtrlFrmNo(&info, &frmNo);
    uint16_t first = 0;
    uint16_t last = 0;
    const int32_t result = avPutDataToIOFrameFifo(&info, type, reinterpret_cast<const uint8_t*>(&body),
                                                  sizeof(body), frmNo, OPCODE_AV_IOCTRL_INNER, &first, &last);
    if (result != 0) abandonIoFrame(info, type, frmNo, first, last);
    return result;
}

}  // namespace pelx::av

int32_t avClientCleanBufNew(AVConn* conn, int32_t cleanVideo, int32_t cleanAudio, int32_t cleanRemoteBuf) {
    // A client's call: no client would answer a server's clean, which would then wait for good.
    if (isServerRole(conn)) return kAvErNoPermissionForRole;
    const pelx::Lock lock(conn->avConnLock);
    // Looked at again in this hold: a stop since the caller's look has released the state.
    if (!isAVConnConnected(conn)) return AV_ER_INVALID_ARG;
    AvSendState& send = sendState(conn);
    AvReceiveState& receive = receiveState(conn);
    const int32_t sid = conn->avInfo.m_nSID;
    const int32_t channel = conn->avInfo.ChID;
    if (send.bCleanBufferCalling != 0) return AV_ER_CLEAN_BUFFER_RUNNING;
    send.bCleanBufferCalling = 1;
    const pelx::ScopeExit done([&] { send.bCleanBufferCalling = 0; });

    const bool remote = cleanRemoteBuf != 0;
    if (remote || (cleanVideo != 0 && cleanAudio != 0)) dropReadyFrames(receive, remote);
    uint16_t ackPoint = 0;
    {
        const pelx::Lock losses(receive.m_lostPacketQueueLock);
        if (remote) {
            ackPoint = static_cast<uint16_t>(receive.m_clientAVAckPacketNo.load() + kRemoteCleanJump);
            receive.m_clientAVAckPacketNo = ackPoint;
            receive.m_clientAckPacketNo = receive.m_clientRecvPacketNo = receive.m_clientLastAckRecvPacketNo =
                ackPoint;
            receive.m_clientLostPacketNo = -1;
            qova_packet_FifoEmpty(receive.m_pCBlockFIFONewRecv);
            qova_packet_FifoEmpty(receive.m_pCBlockFIFOLostPacket);
            receive.m_cCleanRemoteBuffer = 1;
        } else {
            const auto beyond = static_cast<uint16_t>(receive.m_clientAVAckPacketNo.load() + 1);
            qova_packet_FifoRemoveAllFramesLessThanUint16FrmNo(receive.m_pCBlockFIFONewRecv, beyond);
            qova_packet_FifoRemoveAllFramesLessThanUint16FrmNo(receive.m_pCBlockFIFOLostPacket, beyond);
            receive.m_usrRecvAVFrmNo = receive.m_recvAVFrmNo;
            if (cleanVideo == 1) qova_packet_FifoEmpty(receive.m_pCBlockFIFORecvVFrame);
            if (cleanAudio == 1) qova_packet_FifoEmpty(receive.m_pCBlockFIFORecvAFrame);
        }
    }
    receive.m_cRecvNew = 1;

    int32_t result = 0;
    if (remote) {
        result = queueInnerIO(conn, OPCODE_AV_CLEAN_BUFFER,
                              {.nSerial = ++send.m_cCleanBufSerial, .nPacketNo = ackPoint});
        while (result == 0) {
            const uint32_t seen = conn->sendWaiters.notices();
            if (const int32_t ended = waitEndedBy(conn); ended != 0) {
                LOG_E("avClientCleanBufNew SID[%d] ChID[%d] %s", sid, channel, endName(ended));
                result = ended;
                break;
            }
            if (receive.m_cCleanRemoteBuffer.load() == 0) {
                LOG_I("avClientCleanBufNew SID[%d] ChID[%d] 0 == pAVInfo->m_cCleanRemoteBuffer", sid,
                      channel);
                break;
            }
            waitForPeer(conn, seen, kBufferExchangeStepMs);
        }
    }
    LOG_I("avClientCleanBufNew SID[%d] ChID[%d] return[%d]", sid, channel, result);
    return result;
}

int32_t _avDoCleanResetInnerIO(AVConn* conn, uint32_t ioType, const uint8_t* body, int32_t size) {
    if (body == nullptr || size < static_cast<int32_t>(sizeof(st_CleanBufNew))) return -1;
    st_CleanBufNew record{};
    std::memcpy(&record, body, sizeof(record));
    const bool server = conn->avInfo.m_SorC == 1;
    switch (ioType) {
        case OPCODE_AV_RESET_BUFFER_1:
            return server ? -1 : clientHandlesReset(conn, record);
        case OPCODE_AV_RESET_BUFFER_1_ACK:
            return server ? serverTakesResetAnswer(conn, record) : -1;
        case OPCODE_AV_CLEAN_BUFFER:
            return server ? serverTakesClean(conn, record) : -1;
        case OPCODE_AV_CLEAN_BUFFER_ACK:
            return server ? -1 : clientHandlesCleanAnswer(conn, record);
        default:
            return -1;
    }
}

int32_t _avCleanBuf(IVemroAV* av, AVCleanBufferConfig* config) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    if (config == nullptr) return AV_ER_INVALID_ARG;
    AVConn* conn = avConnOf(av);
    const uint32_t target = config->eCleanTarget;
    if (target > RESET_CLIENT_LOCAL_ALL) return 0;
    if (!isConnectedNow(conn)) return AV_ER_INVALID_ARG;
    if (!speaksPacketProtocol(conn)) {
        if (target <= RESET_SERVER_ALL_BUF) return _avServResetBuffer(conn, target, config->nTimeoutMs);
        return frame::cleanClientBuffer(conn, target);
    }
    switch (target) {
        case RESET_SERVER_VIDEO_BUF:
        case RESET_SERVER_AUDIO_BUF:
        case RESET_SERVER_ALL_BUF:
            return _avServResetBuffer(conn, RESET_SERVER_ALL_BUF, config->nTimeoutMs);
        case RESET_CLIENT_VIDEO_BUF:
        case RESET_CLIENT_ALL_BUF:
            return avClientCleanBufNew(conn, 1, 1, 1);
        case RESET_CLIENT_AUDIO_BUF:
        case RESET_CLIENT_LOCAL_AUDIO:
            return avClientCleanBufNew(conn, 0, 1, 0);
        case RESET_CLIENT_LOCAL_VIDEO:
            return avClientCleanBufNew(conn, 1, 0, 0);
        default:
            return avClientCleanBufNew(conn, 1, 1, 0);
    }
}
