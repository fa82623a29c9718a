// Frames for the application: new packets placed in their frames, whole frames moved in order to the
// ready queues (or given up, without resend), and one frame copied out into the caller's buffers. The
// application's receive calls, and the read thread for the first step, under the connection lock.
#include <algorithm>

#include "qova_log.h"
#include "receive/receive_engine.h"
#include "receive/receive_parts.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

/// Without resend, a frame that is missing whole and is not the last before the next one held ends the
/// wait for itself; past this many missing frames the stretch is given up as one, so that a frame number
/// far ahead makes no endless run of lost frames.
constexpr uint32_t kMaxLostFramesMarked = 256;
/// The count that a frame without a single packet held is taken to need.
constexpr uint16_t kUnknownFramePackets = 255;
/// A lost frame's mark holds no bytes, so the buffer's limit does not bound the marks that wait for an
/// application that reads no audio: past this many audio frames waiting, a lost frame goes unmarked.
constexpr uint32_t kMostAudioFramesForMarks = 1024;

using pelx::fifo::releaseChain;

uint16_t lastPacketNoOf(const packet_t* chain) {
    uint16_t last = 0;
    for (const packet_t* entry = chain; entry != nullptr; entry = entry->p_next)
        last = static_cast<uint16_t>(recvInfoOf(entry).nFrmNo);
    return last;
}

/// The frame numbered `frmNo` that waits in a ready queue, or the first one.
packet_t* takeReady(packet_fifo_t* queue, bool inOrder, uint32_t frmNo) {
    if (!inOrder) {
        if (qova_packet_FifoCount(queue) == 0) return nullptr;
        frmNo = qova_packet_FifoGetMinFrmNo(queue);
    }
    return qova_packet_FifoGetByFrmNo(queue, frmNo);
}

/// The frame that resend mode hands on next: the expected one once it is whole. Null to wait.
packet_t* takeInResendMode(AVConn* thiz) {
    AVInfo_t& info = thiz->avInfo;
    packet_fifo_t* frames = info.m_pCBlockFIFOAVFrame;
    const uint32_t expected = info.m_recvAVFrmNo + 1;
    const uint32_t first = qova_packet_FifoGetMinFrmNo(frames);
    if (first != expected) {
        if (compareFrmNo(first, expected) < 0) qova_packet_FifoRemoveFrameByFrmNo(frames, first);
        return nullptr;
    }
    qova_packet_FifoLock(frames);
    const packet_t* head = qova_packet_FifoSeekByFrmNoPos(frames, first, 0);
    const AVRecvPacketInfo record = head != nullptr ? recvInfoOf(head) : AVRecvPacketInfo{};
    const bool whole = head != nullptr && isWholeFrame(head, record.nSequenceCount);
    const uint32_t held = qova_packet_FifoCountByFrmNo(frames, first);
    qova_packet_FifoUnlock(frames);
    if (head == nullptr) return nullptr;
    if (!whole) {
        LOG_V(
            "AV_ER_DATA_NOREADY(-20012) SID[%d] ChID[%d] Resend[1] %s Frm[%d][%d] FramePacketCount(%d) < "
            "NeedFramePacketCount(%d)",
            sidOf(thiz), chidOf(thiz), record.nPacketType == PACKET_AUDIO ? "audio" : "video", first,
            record.nAVFrmNo, held, record.nSequenceCount);
        return nullptr;
    }
    packet_t* chain = qova_packet_FifoGetByFrmNo(frames, first);
    trimChain(chain, record.nSequenceCount);
    return chain;
}

struct Taken {
    packet_t* chain = nullptr;  ///< null: the frame is given up without a packet
    bool wait = false;
};

/// Without resend the expected frame goes on once whole, or as it is once a later frame than the one
/// after it has begun.
Taken takeWithoutResend(AVConn* thiz) {
    AVInfo_t& info = thiz->avInfo;
    packet_fifo_t* frames = info.m_pCBlockFIFOAVFrame;
    const uint32_t expected = info.m_recvAVFrmNo + 1;
    const uint32_t all = qova_packet_FifoCount(frames);
    const uint32_t ofThis = qova_packet_FifoCountByFrmNo(frames, expected);
    const uint32_t ofNext = qova_packet_FifoCountByFrmNo(frames, expected + 1);
    Taken taken{.chain = qova_packet_FifoGetByFrmNo(frames, expected)};
    const uint16_t need =
        taken.chain != nullptr ? recvInfoOf(taken.chain).nSequenceCount : kUnknownFramePackets;
    const bool whole = taken.chain != nullptr && taken.chain->i_pos == 0 && isWholeFrame(taken.chain, need);
    if (!whole) {
        LOG_V(
            "AV_ER_DATA_NOREADY(-20012) SID[%d] ChID[%d] Resend[0] PacketCount[%u] FrameNo[%u] "
            "FramePacketCount[%u]",
            sidOf(thiz), chidOf(thiz), all, expected, ofThis);
        if (all == ofThis + ofNext) {
            if (taken.chain != nullptr && qova_packet_FifoPutFrmNo(frames, taken.chain) == 0)
                releaseChain(taken.chain);
            return Taken{.wait = true};
        }
    }
    return taken;
}

/// Hands one frame, or the mark of a lost one, to its ready queue.
void makeReady(AVConn* thiz, packet_t* chain) {
    AVInfo_t& info = thiz->avInfo;
    const uint32_t frmNo = info.m_recvAVFrmNo + 1;
    uint32_t perKind = info.m_recvAFrmNo + 1;
    bool audio = true;
    if (chain != nullptr) {
        const AVRecvPacketInfo first = recvInfoOf(chain);
        perKind = first.nAVFrmNo;
        audio = first.nPacketType == PACKET_AUDIO;
        info.m_clientAVAckPacketNo = lastPacketNoOf(chain);
        LOG_V(audio ? "SID[%d] ChID[%d] Put audio[%d] in recvAqueue, i_frmNo[%d] posCount[%d]"
                    : "SID[%d] ChID[%d] Put video[%d] in recvVqueue, i_frmNo[%d] posCount[%d]",
              sidOf(thiz), chidOf(thiz), perKind, frmNo, first.nSequenceCount);
    } else if (qova_packet_FifoGetFrmCount(info.m_pCBlockFIFORecvAFrame) < kMostAudioFramesForMarks) {
        const AVRecvPacketInfo mark{
            .nPacketType = PACKET_AUDIO, .nFrmNo = info.m_clientAVAckPacketNo.load(), .nAVFrmNo = perKind};
        chain = qova_packet_Alloc(nullptr, 0, &mark, sizeof(mark), 0);
        if (chain != nullptr) chain->i_frmNo = frmNo;
    }
    packet_fifo_t* queue = audio ? info.m_pCBlockFIFORecvAFrame : info.m_pCBlockFIFORecvVFrame;
    // A lost frame's mark holds no data, so the put's answer cannot tell whether it was taken.
    if (chain != nullptr) {
        if (qova_packet_FifoCountByFrmNo(queue, frmNo) != 0)
            releaseChain(chain);
        else
            qova_packet_FifoPutFrmNo(queue, chain);
    }
    info.m_recvAVFrmNo = frmNo;
    (audio ? info.m_recvAFrmNo : info.m_recvVFrmNo) = perKind;
}

/// A lying frame number far ahead would otherwise be reached one lost frame at a time.
void skipLongGap(AVConn* thiz) {
    AVInfo_t& info = thiz->avInfo;
    packet_fifo_t* frames = info.m_pCBlockFIFOAVFrame;
    if (qova_packet_FifoCount(frames) == 0) return;
    const uint32_t next = info.m_recvAVFrmNo + 1;
    const uint32_t first = qova_packet_FifoGetMinFrmNo(frames);
    if (compareFrmNo(first, next) == 1 && first - next > kMaxLostFramesMarked) info.m_recvAVFrmNo = first - 1;
}

struct Copied {
    int32_t data = 0;
    int32_t info = 0;
    uint16_t got = 0;
    bool fits = true;
    // Where it did not fit: the packet's bytes, and whether it was the last one, with the information.
    uint32_t refusedData = 0;
    uint32_t refusedInfo = 0;
    bool refusedLast = false;
};

/// The frame's data bytes, without its information: the room that the caller's buffer needs.
int32_t frameDataBytes(const packet_t* chain, uint16_t need) {
    uint64_t bytes = 0;
    for (const packet_t* entry = chain; entry != nullptr; entry = entry->p_next) {
        if (entry->i_pos >= need) continue;
        const uint32_t infoBytes = entry->i_pos == need - 1 ? recvInfoOf(entry).nFrmInfoSize : 0;
        bytes += entry->i_buffer - std::min(infoBytes, entry->i_buffer);
    }
    return static_cast<int32_t>(std::min<uint64_t>(bytes, INT32_MAX));
}

/// Copies the frame's data and information out, positions in order; nothing is written unless it fits.
Copied copyFrame(const packet_t* chain, uint16_t need, char* data, int32_t dataSize, char* frmInfo,
                 int32_t frmInfoSize) {
    Copied copied;
    for (const packet_t* entry = chain; entry != nullptr; entry = entry->p_next) {
        ++copied.got;
        if (entry->i_pos >= need) continue;
        const AVRecvPacketInfo record = recvInfoOf(entry);
        const bool last = entry->i_pos == need - 1;
        const uint32_t infoBytes = last ? record.nFrmInfoSize : 0;
        const uint32_t dataBytes = entry->i_buffer - infoBytes;
        if (uint64_t{static_cast<uint32_t>(copied.data)} + dataBytes > static_cast<uint32_t>(dataSize) ||
            infoBytes > static_cast<uint32_t>(frmInfoSize)) {
            copied.fits = false;
            copied.refusedData = dataBytes;
            copied.refusedInfo = infoBytes;
            copied.refusedLast = last;
            return copied;
        }
        copied.data += static_cast<int32_t>(dataBytes);
        copied.info += static_cast<int32_t>(infoBytes);
    }
    int32_t at = 0;
    for (const packet_t* entry = chain; entry != nullptr; entry = entry->p_next) {
        if (entry->i_pos >= need) continue;
        const bool last = entry->i_pos == need - 1;
        const uint32_t infoBytes = last ? recvInfoOf(entry).nFrmInfoSize : 0;
        const uint32_t dataBytes = entry->i_buffer - infoBytes;
        copyBytes(mutableBytesAt(data + at, dataBytes), bytesAt(entry->p_buffer, dataBytes));
        at += static_cast<int32_t>(dataBytes);
        if (infoBytes != 0)
            copyBytes(mutableBytesAt(frmInfo, infoBytes), bytesAt(entry->p_buffer + dataBytes, infoBytes));
    }
    return copied;
}

}  // namespace

}  // namespace pelx::av

using namespace pelx;
using namespace pelx::av;

void _putPacketIntoFrameQueue(AVConn* thiz) {
    AVInfo_t& info = thiz->avInfo;
    while (packet_t* entry = qova_packet_FifoGet(info.m_pCBlockFIFONewRecv)) {
        AVRecvPacketInfo record = recvInfoOf(entry);
        const uint32_t packetNo = entry->i_frmNo;
        entry->i_frmNo = record.nFrmNo;
        record.nFrmNo = packetNo;
        setRecvInfo(entry, record);
        LOG_V("SID[%d] ChID[%d] Put %s frm[%d][%d] to m_pCBlockFIFOAVFrame", sidOf(thiz), chidOf(thiz),
              record.nPacketType == PACKET_AUDIO ? "audio" : "video", record.nAVFrmNo, entry->i_pos);
        if (qova_packet_FifoPutByPassSameBlock(info.m_pCBlockFIFOAVFrame, entry) == 0)
            qova_packet_Release(entry);
    }
}

int32_t _putFrameIntoRecvQueue(AVConn* thiz) {
    AVInfo_t& info = thiz->avInfo;
    const uint32_t frames = qova_packet_FifoGetFrmCount(info.m_pCBlockFIFOAVFrame);
    for (uint32_t turn = 0; turn < frames; ++turn) {
        if (info.bResend != 0) {
            packet_t* chain = takeInResendMode(thiz);
            if (chain == nullptr) return AV_ER_DATA_NOREADY;
            makeReady(thiz, chain);
            continue;
        }
        skipLongGap(thiz);
        const Taken taken = takeWithoutResend(thiz);
        if (taken.wait) return AV_ER_DATA_NOREADY;
        makeReady(thiz, taken.chain);
    }
    return 0;
}

int32_t avGetFrameData(AVConn* thiz, int32_t type, char* data_buf, int32_t data_buf_size,
                       int32_t* out_data_size, int32_t* out_frm_size, char* frm_info_buf,
                       int32_t frm_info_buf_size, int32_t* out_frm_info_size, int32_t* out_data_type) {
    AVInfo_t& info = thiz->avInfo;
    const bool inOrder = info.enable_sync_recv_data == 1;
    const uint32_t next = info.m_usrRecvAVFrmNo + 1;
    packet_fifo_t* queue = nullptr;
    packet_t* chain = nullptr;
    switch (type) {
        case 0:
        case 1: {
            const bool video = type == 0;
            queue = video ? info.m_pCBlockFIFORecvVFrame : info.m_pCBlockFIFORecvAFrame;
            chain = takeReady(queue, inOrder, next);
            if (chain == nullptr) break;
            LOG_V(
                video
                    ? (inOrder ? "avGetFrameData get sync v frm[%u] %p" : "avGetFrameData get v frm[%u] %p")
                    : (inOrder ? "avGetFrameData get sync a frm[%u] %p" : "avGetFrameData get a frm[%u] %p"),
                chain->i_frmNo, static_cast<const void*>(chain));
            break;
        }
        case 2: {
            queue = info.m_pCBlockFIFORecvVFrame;
            chain = qova_packet_FifoGetByFrmNo(queue, next);
            const bool video = chain != nullptr;
            if (!video) {
                queue = info.m_pCBlockFIFORecvAFrame;
                chain = qova_packet_FifoGetByFrmNo(queue, next);
            }
            if (chain == nullptr) break;
            LOG_V(video ? "[t] avGetFrameData get SYNC_FRAME v frm[%u] %p"
                        : "avGetFrameData get SYNC_FRAME a frm[%u] %p",
                  chain->i_frmNo, static_cast<const void*>(chain));
            break;
        }
        default:
            return AV_ER_INVALID_ARG;
    }
    if (chain == nullptr) return AV_ER_DATA_NOREADY;
    const AVRecvPacketInfo first = recvInfoOf(chain);
    const uint16_t need = first.nSequenceCount;
    const Copied copied = copyFrame(chain, need, data_buf, data_buf_size, frm_info_buf, frm_info_buf_size);
    if (!copied.fits) {
        if (copied.refusedLast) {
            LOG_E("AV_ER_BUFPARA_MAXSIZE_INSUFF frm[%d][%d]\n", chain->i_frmNo, first.nAVFrmNo);
            LOG_E(
                "bufIndex(%d) + temp->i_buffer-temp->frmInfoSize(%d) < inBufSize(%d) && "
                "temp->frmInfoSize(%d) < "
                "inFrmInfoBufSize(%d)\n",
                copied.data, copied.refusedData, data_buf_size, copied.refusedInfo, frm_info_buf_size);
        } else {
            LOG_E("bufIndex(%d) + temp->i_buffer(%d) < inBufSize(%d), AV_ER_BUFPARA_MAXSIZE_INSUFF\n",
                  copied.data, copied.refusedData, data_buf_size);
        }
        // The frame stays, and the caller learns how much room it needs to take it.
        *out_frm_size = frameDataBytes(chain, need);
        if (qova_packet_FifoPutFrmNo(queue, chain) == 0) releaseChain(chain);
        return AV_ER_BUFPARA_MAXSIZE_INSUFF;
    }
    releaseChain(chain);
    const bool audio = first.nPacketType == PACKET_AUDIO;
    int32_t result = 0;
    if (copied.got == need && need != 0) {
        *out_frm_size = copied.data;
        result = copied.data;
    } else {
        result = copied.got > need || audio ? AV_ER_LOSED_THIS_FRAME : AV_ER_INCOMPLETE_FRAME;
    }
    *out_data_type = audio ? 1 : 0;
    *out_data_size = copied.data;
    *out_frm_info_size = copied.info;
    return result;
}
