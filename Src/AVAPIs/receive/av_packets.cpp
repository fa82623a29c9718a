// Audio and video packets on the receiving side: the checks that keep a lying or repeating peer out of
// the receive queues, the buffer limit, and the loss list that the acknowledgements carry. The read
// thread, under the connection lock; a FEC group's rebuilt packets come the same way.
#include "qova_log.h"
#include "receive/receive_engine.h"
#include "receive/receive_parts.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

uint8_t baseTypeOf(uint8_t type) {
    switch (type) {
        case PACKET_AUDIO:
        case PACKET_AUDIO_RESEND:
            return PACKET_AUDIO;
        case PACKET_VIDEO_I:
        case PACKET_VIDEO_I_RESEND:
            return PACKET_VIDEO_I;
        case PACKET_VIDEO_P:
        case PACKET_VIDEO_P_RESEND:
            return PACKET_VIDEO_P;
        default:
            return 0;
    }
}

uint32_t receiveBufferBytes(const AVInfo_t& info) {
    return qova_packet_FifoSize(info.m_pCBlockFIFONewRecv) + qova_packet_FifoSize(info.m_pCBlockFIFOAVFrame) +
           qova_packet_FifoSize(info.m_pCBlockFIFORecvVFrame) +
           qova_packet_FifoSize(info.m_pCBlockFIFORecvAFrame);
}

/// A new packet finds no room once the buffer is full. A resend that fills a gap still does, up to a
/// bound, so that a peer cannot make us hold without end by numbering its packets as old ones. The frame
/// that delivery waits for has a share of its own beyond that bound: gap fills of later frames could
/// otherwise take it all, and then nothing would ever leave the buffer again.
bool bufferRefuses(AVConn* thiz, const AVFrameHead& frame) {
    const AVInfo_t& info = thiz->avInfo;
    const uint32_t limit = thiz->avUserConfig.m_maxClientBufSize;
    const uint32_t held = receiveBufferBytes(info);
    if (held < limit) return false;
    if (frame.nFrmNo == info.m_recvAVFrmNo + 1)
        return uint64_t{held} >= uint64_t{limit} * (kGapFillFactor + 1);
    const bool fillsGap = comparePacketNo(frame.nPacketNo, info.m_clientRecvPacketNo) < 0;
    return !fillsGap || uint64_t{held} >= uint64_t{limit} * kGapFillFactor;
}

bool alreadyAcknowledged(AVConn* thiz, uint16_t packetNo) {
    AVInfo_t& info = thiz->avInfo;
    if (info.bResend == 0 || packetNo == 0) return false;
    const Lock lock(info.m_lostPacketQueueLock);
    return comparePacketNo(packetNo, info.m_clientAckPacketNo) < 0;
}

}  // namespace

int32_t queueAvPacket(AVConn* thiz, const uint8_t* payload, const AVFrameHead& frame, uint8_t type) {
    AVInfo_t& info = thiz->avInfo;
    if (bufferRefuses(thiz, frame)) {
        LOG_D("AV_ER_EXCEED_MAX_SIZE recv buffer[%dbytes], drop type[%d] packet[%d] frm[%d]",
              receiveBufferBytes(info), type, frame.nPacketNo, frame.nFrmNo);
        ++info.m_cRecvDrop;
        return 1;
    }
    if (alreadyAcknowledged(thiz, frame.nPacketNo)) {
        ++info.m_cRecvDrop;
        return 1;
    }
    const bool last = (frame.nFlags & kLastPacket) != 0;
    const uint16_t pos = last ? static_cast<uint16_t>(frame.nSequenceCount - 1) : frame.nSequenceNo;
    if (compareFrmNo(frame.nFrmNo, info.m_recvAVFrmNo) != 1 ||
        qova_packet_FifoSeekByFrmNoPos(info.m_pCBlockFIFOAVFrame, frame.nFrmNo, pos) != nullptr ||
        qova_packet_FifoSeekByFrmNoPos(info.m_pCBlockFIFONewRecv, frame.nPacketNo, pos) != nullptr) {
        ++info.m_cRecvRepeat;
        return 2;
    }
    const uint8_t base = baseTypeOf(type);
    if (base == 0) {
        LOG_W("Recv unknown type[%d] packet[%d] frm[%d] pos[%d] len[%d]", type, frame.nPacketNo, frame.nFrmNo,
              pos, frame.nPayload);
        return -1;
    }
    const AVRecvPacketInfo record{.nPacketType = base,
                                  .nSequenceCount = frame.nSequenceCount,
                                  .nFrmInfoSize = last ? frame.nSequenceNo : uint16_t{0},
                                  .nFrmNo = frame.nFrmNo,
                                  .nAVFrmNo = frame.nAVFrmNo};
    // A packet that is not held, or whose gap is not, is refused rather than acknowledged: the sender
    // keeps it and sends it again.
    packet_t* entry = qova_packet_Alloc(payload, frame.nPayload, &record, sizeof(record), 0);
    if (entry == nullptr || !noteAvPacket(info, frame.nPacketNo, info.bResend != 0)) {
        qova_packet_Release(entry);
        ++info.m_cRecvDrop;
        return 1;
    }
    entry->i_frmNo = frame.nPacketNo;
    entry->i_pos = pos;
    if (qova_packet_FifoPut(info.m_pCBlockFIFONewRecv, entry) == 0) qova_packet_Release(entry);
    ++info.m_cRecvNew;
    return 0;
}

void takeAvPacket(AVConn* thiz, const Datagram& d) {
    AVInfo_t& info = thiz->avInfo;
    const AVFrameHead& frame = d.frame;
    LOG_V("recv avfrm[%u] frm[%u] payload[%u] pkt[%u] s_count[%u] type[%d]", frame.nAVFrmNo, frame.nFrmNo,
          frame.nPayload, frame.nPacketNo, frame.nSequenceCount, frame.nPacketType);
    _putPacketIntoPacketQueue(thiz, d.payload.data(), &frame, frame.nPacketType);
    // Into its frame at once: the new-packet list stays short, so a duplicate is found by two lookups.
    _putPacketIntoFrameQueue(thiz);
    if (d.form == DatagramForm::fecPacket && d.fec.nFECkValue != 0) _do_fec_decode(thiz, d.fec.nFECGroup);
    if ((d.head.flags & kAcknowledgeNow) != 0) info.m_cForceSendAck = 1;
}

}  // namespace pelx::av

using namespace pelx;
using namespace pelx::av;

int32_t _putPacketIntoPacketQueue(AVConn* thiz, const uint8_t* payload, const AVFrameHead* frame,
                                  uint8_t packetType) {
    if (thiz == nullptr || frame == nullptr || (payload == nullptr && frame->nPayload != 0)) return -1;
    if (packetType == PACKET_IOCTRL || packetType == PACKET_IOCTRL_INNER)
        return queueIoPacket(thiz, payload, *frame, packetType);
    return queueAvPacket(thiz, payload, *frame, packetType);
}
