// The frame and audio sends of the packet protocol, as the SendData operation reaches them on the
// application's threads: the checks of the connection, the queueing, and the statistic that KUVE reads.
#include "congestion/kuve.h"
#include "frame/frame_protocol.h"
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "send/send_packet.h"
#include "send/send_queues.h"

namespace {

using namespace pelx::av;

constexpr size_t kFrameInfoFlagsAt = 2;
constexpr uint8_t IPC_FRAME_FLAG_IFRAME = 1;

/// The checks that both sends make, in their order, under the connection lock.
int32_t mayQueue(AVConn* conn, bool audio) {
    if (!isAVConnConnected(conn)) return kAvErNotConnected;
    if (const int32_t session = sessionFate(conn); session != 0) return session;
    IVemroChannel* channel = conn->channelInterface;
    const bool client = channel != nullptr && channel->ops.GetRole(channel) == kRoleClient;
    if (conn->enable_two_way_stream == 0 && client) return kAvErNoPermissionForRole;
    if (!audio) return 0;
    switch (conn->avInfo.ePELXChannelStatus.load()) {
        case PELX_DEINITIALIZED:
            return AV_ER_PELX_DEINITIALIZED;
        case PELX_SESSION_CLOSE:
            return AV_ER_CHANNEL_SESSION_CLOSED;
        default:
            return _checkAVConnAVClientStoped(conn);
    }
}

uint8_t videoType(const void* frameInfo, int32_t frameInfoSize) {
    if (frameInfo == nullptr || frameInfoSize <= static_cast<int32_t>(kFrameInfoFlagsAt))
        return PACKET_VIDEO_I;
    const uint8_t flags = static_cast<const uint8_t*>(frameInfo)[kFrameInfoFlagsAt];
    return flags == IPC_FRAME_FLAG_IFRAME ? PACKET_VIDEO_I : PACKET_VIDEO_P;
}

/// Counts the frame for the statistics; KUVE's answer when it is on.
int32_t countSent(AVConn* conn, uint32_t event, uint32_t bytes) {
    const pelx::CaluSituation situation{
        .queueBytes = qova_packet_FifoSize(sendState(conn).m_pSBlockFIFOAVFrame),
        .resendQueueSize = conn->avUserConfig.m_nResendQueueSize,
        .packetProtocol = true,
        .forceSendRunning = false,
        .reliableResend = conn->avInfo.bSupportReliableResend != 0};
    return pelx::caluStatistics(conn->avInfo, conn->avKUVEConfig, situation, event, bytes,
                                qova_platform_GetTickCount());
}

}  // namespace

int32_t avSendFramePacket(AVConn* conn, int32_t type, const char* data, int32_t size, const void* frameInfo,
                          int32_t frameInfoSize) {
    if (type != kVideoData && type != kAudioData) return 0;
    const bool audio = type == kAudioData;
    if (data == nullptr || size <= 0 || (frameInfo == nullptr && frameInfoSize > 0)) return AV_ER_INVALID_ARG;
    if (frameInfo != nullptr && frameInfoSize > static_cast<int32_t>(kMaxFrameInfoBytes))
        return AV_ER_INVALID_ARG;
    const pelx::Lock lock(conn->avConnLock);
    if (const int32_t refused = mayQueue(conn, audio); refused != 0) return refused;
    if (conn->avInfo.m_bNewAVAPIProtocol == 0) {
        return audio ? pelx::av::frame::_avSendAudioData(conn, data, size, frameInfo, frameInfoSize)
                     : pelx::av::frame::_avSendFrameData(conn, data, size, frameInfo, frameInfoSize);
    }
    const uint8_t packetType = audio ? uint8_t{PACKET_AUDIO} : videoType(frameInfo, frameInfoSize);
    const int32_t queued = avNewSendFrameData(conn, data, size, frameInfo, frameInfoSize, packetType);
    if (queued != 0) return queued;
    const int32_t counted = countSent(
        conn, audio ? STATISTICAL_DATA_TYPE_SERVER_ADATABYTE : STATISTICAL_DATA_TYPE_SERVER_VDATABYTE,
        static_cast<uint32_t>(size));
    return audio ? 0 : pelx::kuveSendAnswer(conn->avKUVEConfig, counted);
}

int32_t _avSendData(IVemroAV* av, int32_t type, const char* data, int32_t size, const void* frameInfo,
                    int32_t frameInfoSize) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    if (type != kVideoData && type != kAudioData) return 0;
    return avSendFramePacket(avConnOf(av), type, data, size, frameInfo, frameInfoSize);
}
