// IO-control packets on the receiving side: their queue, the completion of IO frames in order, the
// sender's giving up of a frame, and the hand-over of user frames to the application and of inner ones
// to their dispatcher. The read thread, under the connection lock.
#include <cstring>

#include "allocation.h"
#include "qova_log.h"
#include "receive/receive_engine.h"
#include "receive/receive_parts.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

uint32_t ioTypeOf(Bytes payload) {
    uint32_t ioType = 0;
    copyBytes(mutableBytesAt(&ioType, sizeof(ioType)), payload.first(kIoTypeBytes));
    return ioType;
}

/// 0 for a user frame and 1 for an inner one; only a frame's first packet can tell.
uint8_t ioKindOf(const Datagram& d, uint8_t op) {
    if (op == OPCODE_AV_IOCTRL_INNER) return PACKET_IOCTRL_INNER;
    if (d.frame.nSequenceNo != 0) return PACKET_IOCTRL;
    const uint32_t ioType = ioTypeOf(d.payload);
    LOG_D("Recv OPCODE_AV_IOCTRL_USER opCode[%d]", ioType);
    return ioType < 256 ? PACKET_IOCTRL_INNER : PACKET_IOCTRL;
}

/// The sender gave up the frame after the last one completed: skip it. True when it was skipped.
bool takeIoExit(AVConn* thiz, const Datagram& d) {
    AVInfo_t& info = thiz->avInfo;
    ByteReader reader(d.payload);
    const auto ioType = reader.read<uint32_t>();
    const auto exit = reader.read<IOCtrlExit>();
    if (!reader.ok() || exit.nFrmNo != info.m_recvIOFrmNo + 1) return false;
    LOG_D("Recv OPCODE_AV_IOCTRL_EXIT opcode[0x%x]", ioType);
    LOG_D("Update m_recvIOFrmNo to[%d], m_clientIOAckPacketNo to[%d]", exit.nFrmNo, exit.nPacketNo);
    qova_packet_FifoRemoveFrameByFrmNo(info.m_pCBlockFIFOIOFrame, exit.nFrmNo);
    info.m_recvIOFrmNo = exit.nFrmNo;
    info.m_clientIOAckPacketNo = exit.nPacketNo;
    return true;
}

using pelx::fifo::releaseChain;

/// The packet count and the last packet's number of a whole frame; the frame ends at `need` packets.
uint16_t lastPacketNoOf(const packet_t* chain, uint16_t need) {
    uint16_t last = 0;
    for (const packet_t* entry = chain; entry != nullptr && entry->i_pos < need; entry = entry->p_next)
        last = static_cast<uint16_t>(recvInfoOf(entry).nFrmNo);
    return last;
}

int32_t completeInnerFrame(AVConn* thiz, uint32_t frmNo, uint16_t need) {
    AVInfo_t& info = thiz->avInfo;
    const size_t room = size_t{need} * kMaxAVPayload;
    Block<uint8_t> bytes = makeBlock<uint8_t>(room);
    if (!bytes) {
        LOG_E("_recvIOInnerFrame malloc(%d) error!!", static_cast<int32_t>(room));
        return AV_ER_MEM_INSUFF;
    }
    std::memset(bytes.get(), 0, room);
    packet_t* chain = qova_packet_FifoGetByFrmNo(info.m_pCBlockFIFOIOFrame, frmNo);
    trimChain(chain, need);
    size_t used = 0;
    for (const packet_t* entry = chain; entry != nullptr; entry = entry->p_next)
        used += copyBytes(mutableBytesAt(bytes.get() + used, room - used),
                          bytesAt(entry->p_buffer, entry->i_buffer));
    const uint16_t lastNo = lastPacketNoOf(chain, need);
    releaseChain(chain);
    info.m_recvIOFrmNo = frmNo;
    info.m_clientIOAckPacketNo = lastNo;
    const uint32_t ioType = ioTypeOf(bytesAt(bytes.get(), room));
    LOG_D("Recv inner IOFrm[%d] opCode[0x%X], payload[%d]", frmNo, ioType, static_cast<int32_t>(used));
    if (used < kIoTypeBytes) return 0;
    // The handlers are told what the frame carried, not the room behind it: a record shorter than its
    // fixed size is then dropped, rather than read as the zeros that fill the rest.
    const int32_t result = _doIOTypeInner_new(thiz, ioType, bytes.get() + kIoTypeBytes,
                                              static_cast<uint32_t>(used - kIoTypeBytes));
    if (result == 0) LOG_D("recv innerIOFrmNo[%d] type[0x%x] ack_io_packet[%d]\n", frmNo, ioType, lastNo);
    return result;
}

/// The frame goes to the messages that wait for the application, while they and it stay below the
/// bound. Frames held behind it do not count: a frame that came whole ahead of a lost one would
/// otherwise keep that one out for good.
int32_t completeUserFrame(AVConn* thiz, uint32_t frmNo, uint16_t need) {
    AVInfo_t& info = thiz->avInfo;
    packet_t* chain = qova_packet_FifoGetByFrmNo(info.m_pCBlockFIFOIOFrame, frmNo);
    trimChain(chain, need);
    uint32_t held = qova_packet_FifoSize(info.m_pCBlockFIFORecvIOFrame);
    for (const packet_t* entry = chain; entry != nullptr; entry = entry->p_next) held += entry->i_buffer;
    if (held >= kMaxIoBufferBytes) {
        // Not acknowledged, so the sender repeats it once the application has read.
        LOG_W("io frame buffer[%d bytes] > [%d bytes], drop frmNo[%d]", held, kMaxIoBufferBytes, frmNo);
        releaseChain(chain);
        return AV_ER_EXCEED_MAX_SIZE;
    }
    info.m_recvIOFrmNo = frmNo;
    info.m_clientIOAckPacketNo = lastPacketNoOf(chain, need);
    LOG_D("Recv IOFrmNo[%d] Set m_clientIOAckPacketNo[%d] [%d bytes]", frmNo,
          info.m_clientIOAckPacketNo.load(), held);
    qova_packet_FifoPutFrmNo(info.m_pCBlockFIFORecvIOFrame, chain);  // a list takes every frame
    info.m_ioFrameReady.notify();
    return 0;
}

/// Completes the next IO frame when it is whole. `completed` tells whether one was.
int32_t completeNextIoFrame(AVConn* thiz, bool& completed) {
    AVInfo_t& info = thiz->avInfo;
    completed = false;
    packet_fifo_t* frames = info.m_pCBlockFIFOIOFrame;
    const uint32_t expected = info.m_recvIOFrmNo + 1;
    if (qova_packet_FifoCount(frames) == 0) {
        LOG_V("recvFrmNo[%d] pAVInfo->m_recvIOFrmNo[%d] do nothing", 0, info.m_recvIOFrmNo);
        return -1;
    }
    const uint32_t first = qova_packet_FifoGetMinFrmNo(frames);
    if (first != expected) {
        if (compareFrmNo(first, expected) < 0) {
            LOG_D("recvFrmNo[%d] pAVInfo->m_recvIOFrmNo[%d], remove[%d] from m_pCBlockFIFOIOFrame", first,
                  info.m_recvIOFrmNo, first);
            qova_packet_FifoRemoveFrameByFrmNo(frames, first);
        } else {
            LOG_V("recvFrmNo[%d] pAVInfo->m_recvIOFrmNo[%d] do nothing", first, info.m_recvIOFrmNo);
        }
        return -1;
    }
    LOG_V("recvFrmNo[%d] pAVInfo->m_recvIOFrmNo[%d]", first, info.m_recvIOFrmNo);
    qova_packet_FifoLock(frames);
    const packet_t* head = qova_packet_FifoSeekByFrmNoPos(frames, first, 0);
    const AVRecvPacketInfo record = head != nullptr ? recvInfoOf(head) : AVRecvPacketInfo{};
    const bool whole = head != nullptr && isWholeFrame(head, record.nSequenceCount);
    const uint32_t count = qova_packet_FifoCountByFrmNo(frames, first);
    qova_packet_FifoUnlock(frames);
    if (head == nullptr) return -1;
    const bool inner = record.nPacketType == PACKET_IOCTRL_INNER;
    LOG_V(inner ? "nPacketType[PACKET_IOCTRL_INNER] recvPos[%d] actualPos[%d]"
                : "nPacketType[PACKET_IOCTRL] recvPos[%d] actualPos[%d]",
          count, record.nSequenceCount);
    if (!whole) return -1;
    if (count > record.nSequenceCount)
        LOG_D(inner ? "innerIOFrmNo[%d] pos[%d] but recv[%d]" : "User IOFrmNo[%d] pos[%d] but recv[%d]",
              first, record.nSequenceCount, count);
    completed = true;
    return inner ? completeInnerFrame(thiz, first, record.nSequenceCount)
                 : completeUserFrame(thiz, first, record.nSequenceCount);
}

/// Completes every IO frame that is whole, in order: a frame that came whole behind a missing one is
/// handed on as soon as that one is, not when the next IO packet happens to arrive.
int32_t completeIoFrames(AVConn* thiz) {
    bool completed = false;
    int32_t result = completeNextIoFrame(thiz, completed);
    while (completed) {
        bool more = false;
        const int32_t next = completeNextIoFrame(thiz, more);
        if (!more) break;
        result = next;
    }
    return result;
}

}  // namespace

bool isWholeFrame(const packet_t* first, uint16_t need) {
    uint16_t expected = 0;
    for (const packet_t* entry = first; entry != nullptr && expected < need; entry = entry->p_next) {
        if (entry->i_pos != expected || recvInfoOf(entry).nSequenceCount != need) return false;
        ++expected;
    }
    return need != 0 && expected == need;
}

void trimChain(packet_t* chain, uint16_t keep) {
    packet_t* last = nullptr;
    for (packet_t* entry = chain; entry != nullptr && entry->i_pos < keep; entry = entry->p_next)
        last = entry;
    if (last == nullptr) return;
    packet_t* rest = last->p_next;
    last->p_next = nullptr;
    while (rest != nullptr) {
        packet_t* next = rest->p_next;
        qova_packet_Release(rest);
        rest = next;
    }
}

int32_t sidOf(AVConn* thiz) {
    return thiz->channelInterface->ops.GetSID(thiz->channelInterface);
}

uint8_t chidOf(AVConn* thiz) {
    return thiz->channelInterface->ops.GetChID(thiz->channelInterface);
}

int32_t queueIoPacket(AVConn* thiz, const uint8_t* payload, const AVFrameHead& frame, uint8_t type) {
    AVInfo_t& info = thiz->avInfo;
    if (comparePacketNo(frame.nPacketNo, info.m_clientIOAckPacketNo.load()) < 0 && frame.nPacketNo != 0) {
        ++info.m_cRecvDrop;
        return 1;
    }
    if (compareFrmNo(frame.nFrmNo, info.m_recvIOFrmNo) != 1 ||
        qova_packet_FifoSeekByFrmNoPos(info.m_pCBlockFIFOIOFrame, frame.nFrmNo, frame.nSequenceNo) !=
            nullptr) {
        ++info.m_cRecvRepeat;
        return 2;
    }
    // What a peer can make us hold: the frame that we wait for, which is no longer than a sender cuts,
    // and only so much of the frames after it.
    const bool next = frame.nFrmNo == info.m_recvIOFrmNo + 1;
    if (!next && qova_packet_FifoSize(info.m_pCBlockFIFOIOFrame) + frame.nPayload > kMaxIoAheadBytes) {
        ++info.m_cRecvDrop;
        return 1;
    }
    const AVRecvPacketInfo record{.nPacketType = type,
                                  .nSequenceCount = frame.nSequenceCount,
                                  .nFrmNo = frame.nPacketNo,
                                  .nAVFrmNo = frame.nAVFrmNo};
    packet_t* entry = qova_packet_Alloc(payload, frame.nPayload, &record, sizeof(record), 0);
    if (entry == nullptr) return 0;
    entry->i_frmNo = frame.nFrmNo;
    entry->i_pos = frame.nSequenceNo;
    if (qova_packet_FifoPutByPassSameBlock(info.m_pCBlockFIFOIOFrame, entry) == 0) qova_packet_Release(entry);
    ++info.m_cRecvNew;
    return 0;
}

int32_t takeIoPacket(AVConn* thiz, const Datagram& d) {
    AVInfo_t& info = thiz->avInfo;
    const uint8_t op = d.form == DatagramForm::fecPacket ? d.frame.nFlags : d.head.flags;
    // A copy of a frame already taken, or passed over, tells that the acknowledgement which covered it
    // was lost: the sender waits for it, so it goes again at once rather than at the next repeat.
    if (compareFrmNo(d.frame.nFrmNo, info.m_recvIOFrmNo) != 1) info.m_cForceSendAck = 1;
    int32_t result = 0;
    switch (op) {
        case OPCODE_AV_IOCTRL_USER:
        case OPCODE_AV_IOCTRL_INNER: {
            result = _putPacketIntoPacketQueue(thiz, d.payload.data(), &d.frame, ioKindOf(d, op));
            if (result == 0 || result == 2) {
                result = _recvIOFrame(thiz);
                if (result == 0) info.m_cForceSendAck = 1;
            }
            break;
        }
        case OPCODE_AV_IOCTRL_EXIT:
            // The frames that came whole behind the skipped one go on now, not when one is sent again.
            if (takeIoExit(thiz, d)) {
                result = _recvIOFrame(thiz);
                if (result == 0) info.m_cForceSendAck = 1;
            }
            break;
        default:
            LOG_D("UnResolved flag 0x%x, dataType 0x%x\n", op, d.frame.nPacketType);
            break;
    }
    // In resend mode the sender thread acknowledges.
    if (info.bResend == 0) sendAckNow(thiz);
    return result;
}

}  // namespace pelx::av

using namespace pelx;
using namespace pelx::av;

int32_t _recvIOFrame(AVConn* thiz) {
    _putPacketIntoFrameQueue(thiz);
    return completeIoFrames(thiz);
}
