// The resend passes of one send call: IO packets and frame packets whose acknowledgement is overdue are
// sent again, and the timers that decide it follow what they find. "threadBBR" runs them without the
// connection lock; the frame-queue walks hold that queue's lock from its first packet to its last.
//
// A packet that an acknowledgement reported as arrived is never sent again, whatever its timer says.
#include <algorithm>

#include "send/send_engine.h"
#include "send/send_packet.h"

namespace {

using namespace pelx::av;

constexpr uint32_t kLeastIoRtoMs = 50;
constexpr uint32_t kMostTimeoutMs = 30000;
constexpr uint32_t kRtoDoublingLimitMs = 15000;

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
    // What an acknowledgement covered while this pass held it goes now, not after its next time-out.
    if (count != 0) forgetAcknowledgedIo(send);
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

uint32_t _resendAVFrameFifo(AVConn* conn, uint32_t budget) {
    AvSendState& send = sendState(conn);
    const uint32_t count = qova_packet_FifoCount(send.m_pSBlockFIFOIOResend);
    for (uint32_t i = 0; i < count; ++i) {
        packet_t* entry = qova_packet_FifoGet(send.m_pSBlockFIFOIOResend);
        if (entry == nullptr) break;
        const StoredHead stored = readStored(*entry);
        if (ioAcknowledged(send, stored.frame.nPacketNo)) {
            qova_packet_Release(entry);
        } else if (stored.info.nPacketType == 0) {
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
