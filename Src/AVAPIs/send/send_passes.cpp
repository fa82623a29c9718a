// The passes of one send call over the send queues: IO packets, first transmissions of frame packets
// with their FEC parity, and the resends with their timers. "threadBBR" runs them without the connection
// lock; each frame-queue walk holds that queue's lock from its first packet to its last.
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
constexpr uint32_t kStatisticPeriodMs = 200;
constexpr uint32_t kFecReshapeGroups = 100;
constexpr uint8_t kFecLeastN = 10;
constexpr uint8_t kFecMostN = 20;
constexpr uint8_t kFecLosslessN = 25;
constexpr uint32_t kLeastIoRtoMs = 50;
constexpr uint32_t kMostTimeoutMs = 30000;
constexpr uint32_t kRtoDoublingLimitMs = 15000;
constexpr uint32_t kFlagRoom = 8;
constexpr uint32_t kPercent = 100;

using DatagramBuffer = std::array<uint8_t, kParityDatagram>;

uint16_t nextSerial(AvSendState& send) {
    uint16_t serial = 0;
    _getSerialNo(&send, &serial);
    return serial;
}

/// The statistic that rides on a frame packet every 200 ms; null while none is due.
const AVStatistic* dueStatistic(AvSendState& send, uint32_t now, AVStatistic& statistic) {
    if (now - send.m_sendStatisticTime < kStatisticPeriodMs) return nullptr;
    statistic = {.nTimestamp = static_cast<uint16_t>(now), .nRespondTime = send.respondTimeMs.load()};
    send.m_lastSendStatisticTime = send.m_sendStatisticTime;
    send.m_sendStatisticTime = now;
    return &statistic;
}

int32_t writeIoPacket(AVConn* conn, const packet_t& entry) {
    AvSendState& send = sendState(conn);
    const StoredHead stored = readStored(entry);
    const bool fec = send.m_fecEnable != 0;
    const AVNewPacketHead head{.payLoadType = fec ? uint8_t{PACKET_FEC} : uint8_t{PACKET_IOCTRL},
                               .flags = fec ? uint8_t{0} : stored.frame.nFlags,
                               .version = kPacketVersion,
                               .nSerialNo = nextSerial(send)};
    std::array<uint8_t, kIoTypeBytes + kMaxAVPayload> payload{};
    size_t size = 0;
    uint32_t ioType = 0;
    if (storedIoType(entry, ioType)) {
        std::memcpy(payload.data(), &ioType, sizeof(ioType));
        size = sizeof(ioType);
        if (stored.frame.nSequenceNo == 0)
            LOG_D("Send ioType[0x%X], payload[%d]", ioType, stored.frame.nPayload);
    }
    const size_t data = std::min<size_t>(entry.i_buffer, payload.size() - size);
    if (data > 0) std::memcpy(payload.data() + size, entry.p_buffer, data);
    DatagramBuffer datagram;
    const AVFECHead noGroup{};
    const size_t length = writeFramePacket(datagram, head, nullptr, fec ? &noGroup : nullptr, stored.frame,
                                           pelx::Bytes(payload.data(), size + data));
    return writeDatagram(conn, datagram.data(), length);
}

/// Writes an IO packet and keeps it until an acknowledgement covers its number.
int32_t sendIoPacket(AVConn* conn, packet_t* entry) {
    AvSendState& send = sendState(conn);
    const int32_t written = writeIoPacket(conn, *entry);
    StoredHead stored = readStored(*entry);
    stored.info.nSendTime = qova_platform_GetTickCount();
    writeStored(*entry, stored);
    entry->i_frmNo = stored.frame.nPacketNo;
    entry->i_state = STATE_NONACK;
    if (qova_packet_FifoPut(send.m_pSBlockFIFOIONonAcked, entry) == 0) qova_packet_Release(entry);
    return written;
}

/// True when no packet that was never sent follows this one in the frame queue.
bool nothingUnsentAfter(const packet_t* entry) {
    for (const packet_t* next = entry->p_next; next != nullptr; next = next->p_next)
        if (next->i_state == STATE_INIT && !next->acked) return false;
    return true;
}

/// The FEC shape of the groups after `group`, which begins now; every 100th group follows the loss rate.
void reshapeFec(AvSendState& send) {
    if (send.m_FECGroupNo % kFecReshapeGroups != 0) return;
    const int32_t loss = std::clamp<int32_t>(send.m_sPacketLostRate.load(), 0, kPercent);
    send.m_FECkValue = 1;
    send.m_FECnValue =
        loss == 0 ? kFecLosslessN
                  : static_cast<uint8_t>(std::clamp<int32_t>(kPercent / loss, kFecLeastN, kFecMostN));
}

struct FramePacketWrite {
    AVNewPacketHead head;
    const AVStatistic* statistic;
    const AVFECHead* fec;
};

int32_t writeFramePacketOf(AVConn* conn, const packet_t& entry, const StoredHead& stored,
                           const FramePacketWrite& how) {
    DatagramBuffer datagram;
    const size_t length = writeFramePacket(datagram, how.head, how.statistic, how.fec, stored.frame,
                                           pelx::Bytes(entry.p_buffer, entry.i_buffer));
    return writeDatagram(conn, datagram.data(), length);
}

uint8_t headFlags(const packet_t& entry, const StoredHead& stored, const FramePacketWrite& how,
                  uint32_t written, uint32_t budget) {
    const size_t bytes = sizeof(AVNewPacketHead) + (how.statistic != nullptr ? sizeof(AVStatistic) : 0) +
                         (how.fec != nullptr ? sizeof(AVFECHead) : 0) + sizeof(AVFrameHead) + entry.i_buffer;
    uint8_t flags = stored.frame.nSequenceCount == entry.i_pos + 1 ? uint8_t{kLastPacket} : uint8_t{0};
    if (nothingUnsentAfter(&entry) || written + bytes + kFlagRoom >= budget) flags |= kAcknowledgeNow;
    return flags;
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

/// Frame packets marked for resend, within the budget.
uint32_t resendMarked(AVConn* conn, uint32_t budget, bool ioLeftNothing) {
    AvSendState& send = sendState(conn);
    const bool resend = conn->avInfo.bResend != 0;
    packet_fifo_t* queue = send.m_pSBlockFIFOAVFrame;
    uint32_t written = 0;
    qova_packet_FifoLock(queue);
    for (packet_t* entry = qova_packet_FifoBegin(queue); entry != nullptr && written < budget;
         entry = qova_packet_FifoNext(entry)) {
        // An acknowledged packet arrived, whatever a timer or a later loss report said of it.
        if (entry->i_state != STATE_RESEND || entry->acked) continue;
        StoredHead stored = readStored(*entry);
        const uint32_t now = qova_platform_GetTickCount();
        AVStatistic statistic{};
        const bool fec = send.m_fecEnable != 0;
        FramePacketWrite how{.head = {.payLoadType = fec ? uint8_t{PACKET_FEC} : stored.frame.nPacketType,
                                      .version = kPacketVersion,
                                      .nSerialNo = nextSerial(send)},
                             .statistic = dueStatistic(send, now, statistic),
                             .fec = fec ? &stored.fec : nullptr};
        how.head.flags = headFlags(*entry, stored, how, written, budget);
        if (ioLeftNothing) how.head.flags |= kAcknowledgeNow;
        const int32_t result = writeFramePacketOf(conn, *entry, stored, how);
        if (result > 0) {
            written += static_cast<uint32_t>(result);
            if (resend) OnReSend(&send.m_bbr, stored.frame.nPacketNo, GetTimeInMicroSecond());
        }
        stored.info.nResend = 1;
        stored.info.nSendTime = now;
        writeStored(*entry, stored);
        entry->i_state = STATE_NONACK;
    }
    qova_packet_FifoUnlock(queue);
    return written;
}

/// IO packets whose acknowledgement is overdue go to the resend queue; the IO timer follows.
void timeIoPackets(AvSendState& send) {
    const uint32_t now = qova_platform_GetTickCount();
    const uint32_t count = qova_packet_FifoCount(send.m_pSBlockFIFOIONonAcked);
    bool anyOverdue = false;
    for (uint32_t i = 0; i < count; ++i) {
        packet_t* entry = qova_packet_FifoGet(send.m_pSBlockFIFOIONonAcked);
        if (entry == nullptr) break;
        const StoredHead stored = readStored(*entry);
        const auto age = static_cast<uint16_t>(now - stored.info.nSendTime);
        packet_fifo_t* to = send.m_pSBlockFIFOIONonAcked;
        if (age >= send.m_sIORTO) {
            anyOverdue = true;
            if (stored.info.nPacketType == 0) to = send.m_pSBlockFIFOIOResend;
        }
        if (qova_packet_FifoPut(to, entry) == 0) qova_packet_Release(entry);
    }
    if (anyOverdue) {
        send.m_sIORTO = std::min(send.m_sIORTO * 2, kMostTimeoutMs);
    } else if (send.m_sIORTO > kLeastIoRtoMs) {
        send.m_sIORTO /= 2;
    }
}

/// Frame packets whose acknowledgement is overdue are marked for resend; the frame timer follows.
void timeFramePackets(AvSendState& send) {
    const uint32_t now = qova_platform_GetTickCount();
    const uint32_t timeout =
        std::max<uint32_t>(send.m_sRTO.load(), send.respondTimeMs.load()) + send.m_sClientDelayedAckMs;
    bool anyOverdue = false;
    packet_fifo_t* queue = send.m_pSBlockFIFOAVFrame;
    qova_packet_FifoLock(queue);
    for (packet_t* entry = qova_packet_FifoBegin(queue); entry != nullptr;
         entry = qova_packet_FifoNext(entry)) {
        if (entry->i_state != STATE_NONACK || entry->acked) continue;
        StoredHead stored = readStored(*entry);
        if (now - stored.info.nSendTime < timeout) continue;
        if (isDataType(stored.frame.nPacketType) && !isResendType(stored.frame.nPacketType))
            ++stored.frame.nPacketType;
        writeStored(*entry, stored);
        entry->i_state = STATE_RESEND;
        anyOverdue = true;
    }
    qova_packet_FifoUnlock(queue);
    if (!anyOverdue) return;
    const uint32_t rto = send.m_sRTO.load();
    send.m_sRTO = static_cast<uint16_t>(rto <= kRtoDoublingLimitMs ? rto * 2 : kMostTimeoutMs);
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

uint32_t _resendAVFrameFifo(AVConn* conn, uint32_t budget) {
    AvSendState& send = sendState(conn);
    const uint32_t count = qova_packet_FifoCount(send.m_pSBlockFIFOIOResend);
    for (uint32_t i = 0; i < count; ++i) {
        packet_t* entry = qova_packet_FifoGet(send.m_pSBlockFIFOIOResend);
        if (entry == nullptr) break;
        if (readStored(*entry).info.nPacketType == 0) {
            sendIoPacket(conn, entry);
        } else if (qova_packet_FifoPut(send.m_pSBlockFIFOIONonAcked, entry) == 0) {
            qova_packet_Release(entry);
        }
    }
    const uint32_t written = resendMarked(conn, budget, count == 0);
    timeIoPackets(send);
    timeFramePackets(send);
    return written;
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
