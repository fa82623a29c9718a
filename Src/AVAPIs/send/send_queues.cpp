// Frames and IO messages become queued packets here; the sender thread numbers and writes them.
//
// A frame's information travels at its end: every packet but the last two is full, the second-to-last
// takes what is left of the data up to a full packet, and the last the rest of the data and then the
// frame information. With at most 1024 bytes of frame information no packet is ever empty or over-full.
#include "send/send_queues.h"

#include <algorithm>

#include "qova_log.h"
#include "send/send_packet.h"

namespace {

using namespace pelx::av;

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};
constexpr uint32_t kPacketBytes = kMaxAVPayload;
constexpr uint32_t kFirstIoData = kMaxAVPayload - kIoTypeBytes;

uint16_t packetsOf(uint32_t bytes) {
    return static_cast<uint16_t>((bytes + kPacketBytes - 1) / kPacketBytes);
}

/// Moves the acknowledged packets out of the send queue. They are freed by a later call, once neither
/// thread has looked at the queue since they were parked.
void parkAcknowledged(AvSendState& send, AvReceiveState& receive) {
    if (send.m_acked_packets == nullptr) return;
    if (!send.m_fifo_av_frame_in_use_by_send_thread && !receive.m_fifo_av_frame_in_use_by_recv_thread) {
        for (uint32_t i = 0; i < send.m_acked_packets_size; ++i) qova_packet_Release(send.m_acked_packets[i]);
        send.m_acked_packets_size = 0;
    }
    const uint32_t room = send.m_acked_packets_max_size - send.m_acked_packets_size;
    send.m_acked_packets_size += qova_packet_FifoMoveAckedFrames(
        send.m_pSBlockFIFOAVFrame, send.m_acked_packets + send.m_acked_packets_size, room);
    send.m_fifo_av_frame_in_use_by_send_thread = true;
    receive.m_fifo_av_frame_in_use_by_recv_thread = true;
}

bool queueEntry(packet_fifo_t* fifo, const StoredHead& head, uint16_t headSize, const uint32_t* ioType,
                const uint8_t* payload, uint32_t size, uint32_t frmNo, uint16_t pos) {
    uint8_t stored[kIoFirstHeadBytes]{};
    std::memcpy(stored, &head, sizeof(head));
    if (ioType != nullptr) std::memcpy(stored + kSendHeadBytes, ioType, sizeof(*ioType));
    packet_t* entry = qova_packet_Alloc(payload, size, stored, headSize, 0);
    if (entry == nullptr) return false;
    entry->i_frmNo = frmNo;
    entry->i_pos = pos;
    entry->i_state = STATE_INIT;
    if (qova_packet_FifoPut(fifo, entry) != 0) return true;
    qova_packet_Release(entry);
    return false;
}

}  // namespace

int32_t avNewSendFrameData(AVConn* conn, const char* data, int32_t size, const void* frameInfo,
                           int32_t frameInfoSize, uint8_t packetType) {
    AvSendState& send = sendState(conn);
    parkAcknowledged(send, receiveState(conn));
    const uint32_t limit = conn->avUserConfig.m_nResendQueueSize;
    if (qova_packet_FifoSize(send.m_pSBlockFIFOAVFrame) >= limit || static_cast<uint32_t>(size) >= limit)
        return AV_ER_EXCEED_MAX_SIZE;
    const uint32_t infoSize =
        frameInfo != nullptr && frameInfoSize > 0 ? static_cast<uint32_t>(frameInfoSize) : 0;
    if (infoSize > kMaxFrameInfoBytes) return AV_ER_INVALID_ARG;

    const auto dataSize = static_cast<uint32_t>(size);
    // A packet's head counts the frame's packets in 16 bits: a larger frame, which a resend queue set
    // that large lets through, could not be told, and its count would wrap.
    if ((uint64_t{dataSize} + infoSize + kPacketBytes - 1) / kPacketBytes > UINT16_MAX)
        return AV_ER_EXCEED_MAX_SIZE;
    const uint16_t count = packetsOf(dataSize + infoSize);
    uint32_t frmNo = 0;
    __getDataFrmNo(&conn->avInfo, &frmNo);
    LOG_V("avNewSendFrameData frmNo[%u] size[%u] times[%d] type[%d]", frmNo, dataSize, count, packetType);

    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    uint32_t offset = 0;
    uint8_t last[kPacketBytes];
    for (uint16_t index = 0; index < count; ++index) {
        const uint32_t remaining = dataSize - offset;
        const uint8_t* payload = bytes + offset;
        uint32_t payloadSize = std::min(remaining, kPacketBytes);
        if (index + 1 == count) {
            if (remaining > 0) std::memcpy(last, payload, remaining);
            if (infoSize > 0) std::memcpy(last + remaining, frameInfo, infoSize);
            payload = last;
            payloadSize = remaining + infoSize;
        }
        offset += std::min(remaining, kPacketBytes);
        if (payloadSize == 0) continue;
        const int32_t queued = avPutDataToAVFrameFifo(&conn->avInfo, payload, payloadSize, frmNo, dataSize,
                                                      infoSize, index, packetType);
        if (queued != 0) {
            --send.m_frmNo;
            return queued;
        }
    }
    return 0;
}

int32_t avPutDataToAVFrameFifo(AVInfo_t* info, const uint8_t* payload, uint32_t payloadSize, uint32_t frmNo,
                               uint32_t frameDataSize, uint32_t frameInfoSize, uint16_t index,
                               uint8_t packetType) {
    AvSendState& send = *info;
    const uint16_t count = packetsOf(frameDataSize + frameInfoSize);
    const bool isLast = index + 1 == count;
    StoredHead head;
    head.info.nSendTime = qova_platform_GetTickCount();
    head.frame = {.nPacketType = packetType,
                  .nFlags = isLast ? uint8_t{kLastPacket} : uint8_t{0},
                  .nSequenceCount = count,
                  .nSequenceNo = isLast ? static_cast<uint16_t>(frameInfoSize) : index,
                  .nPayload = static_cast<uint16_t>(payloadSize)};
    if (queueEntry(send.m_pSBlockFIFOAVFrame, head, kSendHeadBytes, nullptr, payload, payloadSize, frmNo,
                   index))
        return 0;
    LOG_E("avPutDataToAVFrameFifo, malloc error\n");
    qova_packet_FifoRemoveFrameByFrmNo(send.m_pSBlockFIFOAVFrame, frmNo);
    return AV_ER_MEM_INSUFF;
}

int32_t avPutDataToIOFrameFifo(AVInfo_t* info, uint32_t ioType, const uint8_t* buffer, uint32_t size,
                               uint32_t frmNo, uint8_t flags, uint16_t* firstPacketNo,
                               uint16_t* lastPacketNo) {
    AvSendState& send = *info;
    if (buffer == nullptr) size = 0;
    if (size >= static_cast<uint32_t>(kMaxIoMessageBytes)) {
        // Its packet count would pass what a receiver holds, and wrap its 16 bits further on; nothing is
        // queued and no packet number taken.
        if (firstPacketNo != nullptr) *firstPacketNo = send.m_IOPacketNo;
        if (lastPacketNo != nullptr) *lastPacketNo = send.m_IOPacketNo;
        return AV_ER_EXCEED_MAX_SIZE;
    }
    const auto count = static_cast<uint16_t>((size + kIoTypeBytes + kPacketBytes - 1) / kPacketBytes);
    uint32_t offset = 0;
    for (uint16_t index = 0; index < count; ++index) {
        const uint32_t room = index == 0 ? kFirstIoData : kPacketBytes;
        const uint32_t dataSize = std::min(size - offset, room);
        StoredHead head;
        head.info.nSendTime = qova_platform_GetTickCount();
        head.frame = {.nPacketType = PACKET_IOCTRL,
                      .nFlags = flags,
                      .nSequenceCount = count,
                      .nSequenceNo = index,
                      .nPayload = static_cast<uint16_t>(dataSize + (index == 0 ? kIoTypeBytes : 0)),
                      .nFrmNo = frmNo};
        _getIOPacketNo(info, &head.frame.nPacketNo);
        if (index == 0 && firstPacketNo != nullptr) *firstPacketNo = head.frame.nPacketNo;
        if (lastPacketNo != nullptr) *lastPacketNo = head.frame.nPacketNo;
        const bool queued =
            queueEntry(send.m_pSBlockFIFOIOFrame, head, index == 0 ? kIoFirstHeadBytes : kSendHeadBytes,
                       index == 0 ? &ioType : nullptr, buffer == nullptr ? nullptr : buffer + offset,
                       dataSize, frmNo, index);
        if (!queued) {
            LOG_E("avPutDataToIOFrameFifo, malloc error\n");
            qova_packet_FifoRemoveFrameByFrmNo(send.m_pSBlockFIFOIOFrame, frmNo);
            return AV_ER_MEM_INSUFF;
        }
        offset += dataSize;
    }
    return 0;
}

int32_t avPutExitToIOFrameFifo(AVInfo_t* info, uint32_t ioType, uint32_t frmNo, uint16_t firstPacketNo,
                               uint16_t lastPacketNo) {
    AvSendState& send = *info;
    qova_packet_FifoRemoveFrameByFrmNo(send.m_pSBlockFIFOIOFrame, frmNo);
    const IOCtrlExit body{.nFrmNo = frmNo, .nPacketNo = lastPacketNo};
    StoredHead head;
    head.info.nSendTime = qova_platform_GetTickCount();
    head.frame = {.nPacketType = PACKET_IOCTRL,
                  .nFlags = OPCODE_AV_IOCTRL_EXIT,
                  .nPacketNo = lastPacketNo,
                  .nSequenceCount = 1,
                  .nPayload = static_cast<uint16_t>(sizeof(body) + kIoTypeBytes),
                  .nFrmNo = frmNo};
    LOG_I("avPutExitToIOFrameFifo payLoad[%d] ioType[0x%x] frmNo[%d] packetNo[%d]", head.frame.nPayload,
          ioType, frmNo, lastPacketNo);
    if (!queueEntry(send.m_pSBlockFIFOIOFrame, head, kIoFirstHeadBytes, &ioType,
                    reinterpret_cast<const uint8_t*>(&body), sizeof(body), frmNo, 0)) {
        LOG_E("avPutExitToIOFrameFifo, malloc error\n");
        return AV_ER_MEM_INSUFF;
    }
    // The message's own packets, however many were sent: a walk over our numbers, not the peer's.
    qova_packet_FifoLock(send.m_pSBlockFIFOIONonAcked);
    qova_packet_FifoLock(send.m_pSBlockFIFOIOResend);
    const auto span = static_cast<uint16_t>(lastPacketNo - firstPacketNo);
    for (uint32_t i = 0; i <= span; ++i) {
        const auto number = static_cast<uint16_t>(firstPacketNo + i);
        for (packet_fifo_t* fifo : {send.m_pSBlockFIFOIONonAcked, send.m_pSBlockFIFOIOResend})
            qova_packet_Release(qova_packet_FifoGetByFrmNoPos(fifo, number, static_cast<uint16_t>(i)));
    }
    qova_packet_FifoUnlock(send.m_pSBlockFIFOIOResend);
    qova_packet_FifoUnlock(send.m_pSBlockFIFOIONonAcked);
    return 0;
}

namespace pelx::av {

// When none of the frame's packets was queued, its numbers go back. Otherwise the sender may have sent the
// first of them already, so the peer is told to pass over the frame, up to the number that its last packet
// took.
void abandonIoFrame(AVInfo_t& info, uint32_t ioType, uint32_t frmNo, uint16_t first, uint16_t last) {
    AvSendState& send = info;
    if (first != last && avPutExitToIOFrameFifo(&info, ioType, frmNo, first, last) == 0) return;
    --send.m_sendIOFrmNo;
    if (first == last) send.m_IOPacketNo = first;
}

}  // namespace pelx::av

void __getIOCtrlFrmNo(AVInfo_t* info, uint32_t* frmNo) {
    AvSendState& send = *info;
    *frmNo = ++send.m_sendIOFrmNo;
    send.IoCtrlExpectedAckFrmNo = *frmNo;
}

void __getDataFrmNo(AVInfo_t* info, uint32_t* frmNo) {
    AvSendState& send = *info;
    *frmNo = send.m_frmNo++;
}
