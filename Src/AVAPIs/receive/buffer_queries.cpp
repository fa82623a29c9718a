// What the application asks of the receive and send buffers and of the link: frames held, buffer use,
// the connection's status, and the client's buffer size that a server announces. The application's
// threads, under the connection lock.
#include "fifo/frame_tree.h"
#include "packet/ack_intake.h"
#include "qova_log.h"
#include "receive/receive_engine.h"
#include "receive/receive_parts.h"
#include "send/send_queues.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr uint32_t kAvVersion = 0x04030700;

using Frames = fifo::FrameTree<packet_t>;

/// Whole assembled frames, by kind, visiting the frames that the tree holds. A connection whose start
/// has not made its queues yet, or whose stop has freed them, holds none.
void countWholeFrames(packet_fifo_t* tree, int32_t& audio, int32_t& video) {
    if (tree == nullptr) return;
    qova_packet_FifoLock(tree);
    for (const packet_t* node = Frames::leftmost(tree->p_first); node != nullptr;
         node = Frames::lowerBound(tree->p_first, uint64_t{node->i_frmNo} + 1)) {
        const AVRecvPacketInfo record = recvInfoOf(node);
        if (node->i_pos != 0 || !isWholeFrame(node, record.nSequenceCount)) continue;
        ++(record.nPacketType == PACKET_AUDIO ? audio : video);
    }
    qova_packet_FifoUnlock(tree);
}

}  // namespace

}  // namespace pelx::av

using namespace pelx;
using namespace pelx::av;

int32_t avCheckAVFrameBuf_new(AVConn* thiz, int32_t* audioCount, int32_t* videoCount) {
    const Lock lock(thiz->avConnLock);
    AVInfo_t& info = thiz->avInfo;
    if (const int32_t closed = _AvCheckChannelLastStatus(thiz); closed < 0) return closed;
    if (const int32_t stopped = _checkAVConnAVClientStoped(thiz); stopped < 0) {
        LOG_D("avCheckAVFrameBuf_new(.): _checkAVClientStoped(.)=%d", stopped);
        return stopped;
    }
    _putPacketIntoFrameQueue(thiz);
    int32_t audio = 0;
    int32_t video = 0;
    countWholeFrames(info.m_pCBlockFIFOAVFrame, audio, video);
    audio += static_cast<int32_t>(qova_packet_FifoGetFrmCount(info.m_pCBlockFIFORecvAFrame));
    video += static_cast<int32_t>(qova_packet_FifoGetFrmCount(info.m_pCBlockFIFORecvVFrame));
    if (audioCount != nullptr) *audioCount = audio;
    if (videoCount != nullptr) *videoCount = video;
    return 0;
}

float avClientRecvBufUsageRate_new(AVConn* thiz) {
    const Lock lock(thiz->avConnLock);
    const AVInfo_t& info = thiz->avInfo;
    const uint32_t limit = thiz->avUserConfig.m_maxClientBufSize;
    if (limit == 0) {
        LOG_D("avClientRecvBufUsageRate_new()=[0], ResendQueueSize=[0]\n");
        return 0;
    }
    const uint64_t held = uint64_t{qova_packet_FifoSize(info.m_pCBlockFIFONewRecv)} +
                          qova_packet_FifoSize(info.m_pCBlockFIFOAVFrame) +
                          qova_packet_FifoSize(info.m_pCBlockFIFORecvVFrame) +
                          qova_packet_FifoSize(info.m_pCBlockFIFORecvAFrame);
    return held >= limit ? 1.0F : static_cast<float>(held) / static_cast<float>(limit);
}

int32_t _avStatusCheck(AVConn* thiz, AVConnectionStatus* psAvStatus) {
    if (psAvStatus == nullptr) return AV_ER_INVALID_ARG;
    const Lock lock(thiz->avConnLock);
    AVInfo_t& info = thiz->avInfo;
    if (info.m_bNewAVAPIProtocol == 0) return AV_ER_NOT_SUPPORTED;
    BBR_Debug_Info bbr{};
    {
        const Lock bbrLock(info.m_BBRLock);
        GetDebugInfo(&info.m_bbr, &bbr);
    }
    psAvStatus->AvVersion = kAvVersion;
    const AvSendState& send = sendOf(thiz);
    psAvStatus->RoundTripTime = send.respondTimeMs.load();
    psAvStatus->LostRate = static_cast<uint16_t>(send.m_sPacketLostRate.load());
    psAvStatus->BandWidth = send.m_sEstimatedBandwidth.load();
    psAvStatus->MinRTT = bbr.m_minRTT;
    psAvStatus->LastBw = bbr.m_lastBw;
    psAvStatus->LastRtt = bbr.m_lastRtt;
    psAvStatus->LastCwnd = bbr.m_lastCwnd;
    psAvStatus->InFlight = bbr.m_inflight;
    return 0;
}

int32_t _avGetResendQueueFrameCount(AVConn* thiz, int32_t* video_count, int32_t* audio_count) {
    packet_fifo_t* queue = thiz->avInfo.m_pSBlockFIFOAVFrame;
    int32_t audio = 0;
    int32_t video = 0;
    // A frame's packets lie side by side in the queue: a frame is counted where the kind's frame number
    // changes, and only for the packets really held. The queue's own frame number is the one to follow:
    // the per-kind number is stamped at the first transmission, so every frame not yet sent holds 0.
    bool anyAudio = false;
    bool anyVideo = false;
    uint32_t lastAudio = 0;
    uint32_t lastVideo = 0;
    qova_packet_FifoLock(queue);
    for (packet_t* entry = qova_packet_FifoBegin(queue); entry != nullptr;
         entry = qova_packet_FifoNext(entry)) {
        if (entry->acked || entry->i_headSize < kSendHeadBytes) continue;
        AVFrameHead frame{};
        copyBytes(mutableBytesAt(&frame, sizeof(frame)),
                  bytesAt(entry->p_header + kSendFrameHeadAt, sizeof(frame)));
        const bool audioPacket =
            frame.nPacketType == PACKET_AUDIO || frame.nPacketType == PACKET_AUDIO_RESEND;
        bool& any = audioPacket ? anyAudio : anyVideo;
        uint32_t& last = audioPacket ? lastAudio : lastVideo;
        if (!isDataType(frame.nPacketType) || (any && last == entry->i_frmNo)) continue;
        ++(audioPacket ? audio : video);
        any = true;
        last = entry->i_frmNo;
    }
    qova_packet_FifoUnlock(queue);
    if (video_count != nullptr) *video_count = video;
    if (audio_count != nullptr) *audio_count = audio;
    return 0;
}

int32_t _avSetClientMaxBufSize(AVConn* thiz, uint32_t buf_size_kb) {
    AVInfo_t& info = thiz->avInfo;
    const st_SetClientMaxBufSize body{.maxBufSizeKB = buf_size_kb};
    uint32_t frmNo = 0;
    __getIOCtrlFrmNo(&info, &frmNo);
    uint16_t first = 0;
    uint16_t last = 0;
    const int32_t result = avPutDataToIOFrameFifo(&info, OPCODE_AV_SET_CLIENT_MAX_BUFFER_SIZE,
                                                  reinterpret_cast<const uint8_t*>(&body), sizeof(body),
                                                  frmNo, OPCODE_AV_IOCTRL_INNER, &first, &last);
    if (result != 0) abandonIoFrame(info, OPCODE_AV_SET_CLIENT_MAX_BUFFER_SIZE, frmNo, first, last);
    return result;
}
