// The passes of one send call that send for the first time: IO packets, the answers that the read thread
// queued, and first transmissions of frame packets with their FEC parity. "threadBBR" runs them without the
// connection lock; each frame-queue walk holds that queue's lock from its first packet to its last.
//
// Numbers are given at the first transmission, not when a packet is queued, so that a buffer clean or
// reset, which empties the queue and moves the numbering on, never leaves a hole in what the peer sees.
#include <algorithm>
#include <array>

#include "packet/checksum.h"
#include "packet/datagram.h"
#include "qova_log.h"
#include "send/send_engine.h"
#include "send/send_packet.h"

namespace {

using namespace pelx::av;

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};
constexpr uint32_t kFecReshapeGroups = 100;
constexpr uint8_t kFecLeastN = 10;
constexpr uint8_t kFecMostN = 20;
constexpr uint8_t kFecLosslessN = 25;
constexpr uint32_t kPercent = 100;

/// The FEC shape of the groups after `group`, which begins now; every 100th group follows the loss rate.
void reshapeFec(AvSendState& send) {
    if (send.m_FECGroupNo % kFecReshapeGroups != 0) return;
    const int32_t loss = std::clamp<int32_t>(send.m_sPacketLostRate.load(), 0, kPercent);
    send.m_FECkValue = 1;
    send.m_FECnValue =
        loss == 0 ? kFecLosslessN
                  : static_cast<uint8_t>(std::clamp<int32_t>(kPercent / loss, kFecLeastN, kFecMostN));
}

/// Numbers a frame packet at its first transmission.
void numberFirstSend(AvSendState& send, const packet_t& entry, StoredHead& stored) {
    _getPacketNo(&send, &stored.frame.nPacketNo);
    const bool audio = stored.frame.nPacketType == PACKET_AUDIO;
    if (entry.i_pos == 0) {
        ++send.m_sendAVFrmNo;
        ++(audio ? send.m_sendAFrmNo : send.m_sendVFrmNo);
    }
    stored.frame.nFrmNo = send.m_sendAVFrmNo;
    stored.frame.nAVFrmNo = audio ? send.m_sendAFrmNo : send.m_sendVFrmNo;
    LOG_V("send frm[%u] pos[%u] head: avfrm[%u] frm[%u] pkt[%u]", entry.i_frmNo, entry.i_pos,
          stored.frame.nAVFrmNo, stored.frame.nFrmNo, stored.frame.nPacketNo);
}

/// Places a first transmission in the FEC group being filled; true when it closes the group.
bool placeInGroup(AvSendState& send, const packet_t& entry, StoredHead& stored) {
    stored.fec = {.nFECGroup = send.m_FECGroupNo,
                  .nSerial = send.m_FECSerialNo,
                  .nFECnValue = send.m_FECnValue,
                  .nFECkValue = send.m_FECkValue};
    avCalculate_checksum(&stored.frame, entry.p_buffer, static_cast<int32_t>(entry.i_buffer));
    if (++send.m_FECSerialNo < send.m_FECnValue) return false;
    send.m_FECSerialNo = 0;
    ++send.m_FECGroupNo;
    reshapeFec(send);
    return true;
}

void encodeForFec(AVConn* conn, const packet_t& entry, const StoredHead& stored) {
    AvSendState& send = sendState(conn);
    if (stored.fec.nFECkValue == 0) return;
    const int32_t encoded = avPutEncodeDataToFifo(
        &send.m_fecEncoder, entry.p_buffer, static_cast<int32_t>(entry.i_buffer), &stored.fec, &stored.frame);
    if (encoded != 0) return;
    AVAPI_Send_FEC_RedundPacket(conn, stored.fec.nFECGroup);
    dropEncodedParity(send.m_fecEncoder);
}

}  // namespace

uint32_t _sendIOorIOInnerFrame(AVConn* conn, uint32_t budget) {
    AvSendState& send = sendState(conn);
    const uint32_t count = qova_packet_FifoCount(send.m_pSBlockFIFOIOFrame);
    uint32_t written = 0;
    for (uint32_t i = 0; i < count && written <= budget; ++i) {
        packet_t* entry = qova_packet_FifoGet(send.m_pSBlockFIFOIOFrame);
        if (entry == nullptr) break;
        const int32_t result = sendIoPacket(conn, entry);
        if (result > 0) written += static_cast<uint32_t>(result);
    }
    return written;
}

void _sendStatisticOrLoginAck(AVConn* conn) {
    packet_fifo_t* answers = sendState(conn).m_pSBlockFIFOStaticticLoginAck;
    const uint32_t count = qova_packet_FifoCount(answers);
    for (uint32_t i = 0; i < count; ++i) {
        packet_t* entry = qova_packet_FifoGet(answers);
        if (entry == nullptr) break;
        writeDatagram(conn, entry->p_buffer, entry->i_buffer);
        qova_packet_Release(entry);
    }
}

uint32_t _sendAVFrameFifo(AVConn* conn, uint32_t budget) {
    AvSendState& send = sendState(conn);
    const bool resend = conn->avInfo.bResend != 0;
    const bool fec = send.m_fecEnable != 0;
    packet_fifo_t* queue = send.m_pSBlockFIFOAVFrame;
    uint32_t written = 0;
    qova_packet_FifoLock(queue);
    for (packet_t* entry = qova_packet_FifoBegin(queue); entry != nullptr && written < budget;) {
        packet_t* next = qova_packet_FifoNext(entry);
        if (entry->i_state != STATE_INIT || entry->acked) {
            entry = next;
            continue;
        }
        const uint32_t now = qova_platform_GetTickCount();
        StoredHead stored = readStored(*entry);
        numberFirstSend(send, *entry, stored);
        AVStatistic statistic{};
        FramePacketWrite how{.head = {.payLoadType = fec ? uint8_t{PACKET_FEC} : stored.frame.nPacketType,
                                      .version = kPacketVersion,
                                      .nSerialNo = nextSerial(send)},
                             .statistic = dueStatistic(send, now, statistic),
                             .fec = fec ? &stored.fec : nullptr};
        how.head.flags = headFlags(*entry, stored, how, written, budget);
        if (fec) placeInGroup(send, *entry, stored);
        const int32_t result = writeFramePacketOf(conn, *entry, stored, how);
        if (result > 0) {
            written += static_cast<uint32_t>(result);
            if (resend)
                OnSend(&send.m_bbr, stored.frame.nPacketNo, static_cast<uint32_t>(result),
                       GetTimeInMicroSecond());
        }
        stored.info.nSendTime = now;
        writeStored(*entry, stored);
        if (fec) encodeForFec(conn, *entry, stored);
        if (resend) {
            entry->i_state = STATE_NONACK;
        } else {
            qova_packet_Release(qova_packet_FifoGetByFrmNoPos(queue, entry->i_frmNo, entry->i_pos));
        }
        entry = next;
    }
    qova_packet_FifoUnlock(queue);
    keepSenderFigures(conn);
    return written;
}

uint32_t AVAPI_Send_FEC_RedundPacket(AVConn* conn, uint16_t group) {
    AvSendState& send = sendState(conn);
    uint32_t written = 0;
    for (const AVFECParityPacket& parity : encodedParity(send.m_fecEncoder)) {
        if (parity.fec.nFECGroup != group) continue;
        const AVNewPacketHead head{
            .payLoadType = PACKET_FEC, .version = kPacketVersion, .nSerialNo = nextSerial(send)};
        DatagramBuffer datagram;
        const size_t length = writeFramePacket(datagram, head, nullptr, &parity.fec, parity.frame,
                                               pelx::Bytes(parity.shard, sizeof(parity.shard)));
        const int32_t result = writeDatagram(conn, datagram.data(), length);
        if (result > 0) written += static_cast<uint32_t>(result);
    }
    return written;
}
