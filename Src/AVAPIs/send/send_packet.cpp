// Writing the packets of the send queues as datagrams: the heads that every pass gives them, and the IO
// packets that go to the non-acknowledged queue once written. The sender thread's.
#include <algorithm>
#include <array>

#include "packet/datagram.h"
#include "qova_log.h"
#include "send/send_packet.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};
constexpr uint32_t kStatisticPeriodMs = 200;
constexpr uint32_t kFlagRoom = 8;

}  // namespace

namespace pelx::av {

/// The statistic that rides on a frame packet every 200 ms; null while none is due.
const AVStatistic* dueStatistic(AvSendState& send, uint32_t now, AVStatistic& statistic) {
    if (now - send.m_sendStatisticTime < kStatisticPeriodMs) return nullptr;
    statistic = {.nTimestamp = static_cast<uint16_t>(now), .nRespondTime = send.respondTimeMs.load()};
    send.m_lastSendStatisticTime = send.m_sendStatisticTime;
    send.m_sendStatisticTime = now;
    return &statistic;
}

namespace {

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

}  // namespace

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
    // The acknowledgement may have come while it was written.
    if (ioAcknowledged(send, stored.frame.nPacketNo)) forgetAcknowledgedIo(send);
    return written;
}

bool ioAcknowledged(const AvSendState& send, uint16_t packetNo) {
    const uint32_t upTo = send.m_ioAckedUpTo.load();
    return upTo != kNoIoAckYet && comparePacketNo(packetNo, static_cast<uint16_t>(upTo)) < 0;
}

void forgetAcknowledgedIo(AvSendState& send) {
    const uint32_t upTo = send.m_ioAckedUpTo.load();
    if (upTo == kNoIoAckYet) return;
    for (packet_fifo_t* fifo : {send.m_pSBlockFIFOIONonAcked, send.m_pSBlockFIFOIOResend})
        qova_packet_FifoRemoveAllFramesLessThanUint16FrmNo(fifo, static_cast<uint16_t>(upTo));
}

/// True when no packet that was never sent follows this one in the frame queue.
namespace {

bool nothingUnsentAfter(const packet_t* entry) {
    for (const packet_t* next = entry->p_next; next != nullptr; next = next->p_next)
        if (next->i_state == STATE_INIT && !next->acked) return false;
    return true;
}

}  // namespace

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

}  // namespace pelx::av
