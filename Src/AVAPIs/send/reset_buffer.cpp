// The server's side of the clean and reset exchanges: the reset call, and the requests and answers it
// takes from the client. The send queue is emptied, and the numbering moved, under the queue's own lock,
// which the sender thread holds while it numbers packets.
#include "frame/frame_protocol.h"
#include "message/ability.h"
#include "qova_log.h"
#include "send/clean_buffer.h"
#include "send/send_engine.h"
#include "send/send_packet.h"

namespace {

using namespace pelx::av;

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

/// Empties the send queue and takes the packet number that the exchange names; under the queue's lock,
/// which the sender thread holds while it numbers packets.
st_CleanBufNew restartSendQueue(AvSendState& send, uint16_t serial, const uint16_t* from) {
    packet_fifo_t* queue = send.m_pSBlockFIFOAVFrame;
    qova_packet_FifoLock(queue);
    qova_packet_FifoEmpty(queue);
    if (from != nullptr) _setPacketNo(&send, *from);
    st_CleanBufNew body{.nSerial = serial, .nFrmNo = send.m_sendAVFrmNo};
    _getPacketNo(&send, &body.nPacketNo);
    qova_packet_FifoUnlock(queue);
    ResetBBR(&send.m_bbr);
    return body;
}

}  // namespace

namespace pelx::av {

int32_t serverTakesClean(AVConn* conn, const st_CleanBufNew& request) {
    AvSendState& send = sendState(conn);
    if (request.nSerial == send.m_sCleanBufSerial) return -1;
    send.m_sCleanBufSerial = request.nSerial;
    return queueInnerIO(conn, OPCODE_AV_CLEAN_BUFFER_ACK,
                        restartSendQueue(send, request.nSerial, &request.nPacketNo));
}

int32_t serverTakesResetAnswer(AVConn* conn, const st_CleanBufNew& answer) {
    AvSendState& send = sendState(conn);
    if (answer.nSerial != send.m_sResetBufSerial || send.m_sResetRemoteBuffer.load() == 0) return -1;
    send.m_sResetRemoteBuffer = 0;
    avWakeSendWaiters(conn);
    return 0;
}

}  // namespace pelx::av

int32_t _avServResetBuffer(AVConn* conn, uint32_t target, uint32_t timeoutMs) {
    if (!isServerRole(conn)) return kAvErNoPermissionForRole;  // no client answers a client's reset
    bool packetProtocol = false;
    {
        // A start or a stop builds the state anew under the lock, and a frame's send moves KUVE under it.
        const pelx::Lock lock(conn->avConnLock);
        if (IsOpCodeSupported(&conn->avInfo.m_opRemoteAbility, OPCODE_AV_RESET_BUFFER) != 1) {
            LOG_E("avServResetBuffer is not supported by client");
            return kAvErNoPermissionForRole;
        }
        if (conn->avKUVEConfig != nullptr && is_KUVE_enabled(conn->avKUVEConfig))
            _avResetKUVELevel(conn->avKUVEConfig, conn->avKUVEConfig->nCurrentKUVELevel,
                              qova_platform_GetTickCount());
        packetProtocol = conn->avInfo.m_bNewAVAPIProtocol != 0;
    }
    // Both wait with the lock let go, which they could not do under a second hold of it.
    if (!packetProtocol) return frame::_avServResetBuffer_old(conn, target, timeoutMs);
    return _avNewServResetBuffer(conn, target, timeoutMs);
}

int32_t _avNewServResetBuffer(AVConn* conn, uint32_t /*target*/, uint32_t timeoutMs) {
    const pelx::Lock lock(conn->avConnLock);
    // Looked at again in this hold: a stop since the caller's look has released the state.
    if (!isAVConnConnected(conn)) return AV_ER_INVALID_ARG;
    AvSendState& send = sendState(conn);
    const int32_t sid = conn->avInfo.m_nSID;
    const int32_t channel = conn->avInfo.ChID;
    if (send.m_sResetRemoteBuffer.load() != 0) return AV_ER_CLEAN_BUFFER_RUNNING;
    const st_CleanBufNew body = restartSendQueue(send, ++send.m_sResetBufSerial, nullptr);
    send.m_sResetRemoteBuffer = 1;
    int32_t result = queueInnerIO(conn, OPCODE_AV_RESET_BUFFER_1, body);
    if (result != 0) send.m_sResetRemoteBuffer = 0;
    const pelx::Deadline deadline = pelx::Deadline::afterMs(timeoutMs);
    while (result == 0) {
        const uint32_t seen = conn->sendWaiters.notices();
        if (const int32_t ended = waitEndedBy(conn); ended != 0) {
            LOG_E("_avNewServResetBuffer SID[%d] ChID[%d] %s", sid, channel, endName(ended));
            result = ended;
            break;
        }
        if (send.m_sResetRemoteBuffer.load() == 0) break;
        if (timeoutMs != 0 && deadline.passed()) {
            send.m_sResetRemoteBuffer = 0;
            result = AV_ER_TIMEOUT;
            break;
        }
        waitForPeer(conn, seen, kBufferExchangeStepMs);
    }
    LOG_I("_avNewServResetBuffer SID[%d] ChID[%d] ret[%d]", sid, channel, result);
    return result;
}
