// A connection's Set and Get operations, the module's own force stop, and the request operation. The
// application's threads, and the module while it de-initialises, each under the connection lock.
#include "connection/options.h"

#include <algorithm>
#include <cstring>

#include "frame/frame_protocol.h"
#include "module/av_module.h"
#include "qova_log.h"
#include "send/send_engine.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

constexpr uint32_t kKb = 1024;

/// A size given in KB as bytes; one past what 32 bits hold means as much as they hold, not a wrapped few.
uint32_t bytesOfKb(uint32_t kb) {
    return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{kb} * kKb, UINT32_MAX));
}

bool packetProtocol(const AVConn* conn) {
    return conn->avInfo.m_bNewAVAPIProtocol != 0;
}

/// A record is taken only when its own size, the size given and the size of its kind agree.
template <class Record>
bool fits(const void* record, int32_t size) {
    if (record == nullptr || size != static_cast<int32_t>(sizeof(Record))) return false;
    uint32_t cb = 0;
    std::memcpy(&cb, record, sizeof cb);
    return cb == sizeof(Record);
}

template <class Record>
Record read(const void* record) {
    Record copy;
    std::memcpy(&copy, record, sizeof copy);
    return copy;
}

template <class Record>
void write(void* record, const Record& value) {
    std::memcpy(record, &value, sizeof value);
}

/// 0 when this connection may use KUVE, else why not.
int32_t kuveRefusal(AVConn* conn) {
    int32_t error = 0;
    return _can_use_KUVE(isServerRole(conn), conn->avInfo.bResend != 0, &error) == 1 ? 0 : error;
}

/// The share of `limit` that `held` takes, at most all of it.
float shareOf(uint32_t held, uint32_t limit) {
    return std::min(1.0F, static_cast<float>(held) / static_cast<float>(limit));
}

/// The receive buffer's use, 0 to 1, on either protocol.
float _avClientRecvBufUsageRate(AVConn* conn) {
    if (packetProtocol(conn)) return avClientRecvBufUsageRate_new(conn);
    const uint32_t limit = conn->avUserConfig.m_maxClientBufSize;
    if (limit == 0) LOG_D("avResendBufRate()=[0], ResendQueueSize=[0]");
    return limit == 0 ? 0 : shareOf(qova_block_FifoSize(conn->avInfo.m_pBlockFIFO), limit);
}

int32_t setOption(AVConn* conn, AV_SET_CONFIG option, const void* record, int32_t size) {
    AVUserConfig_t& config = conn->avUserConfig;
    switch (option) {
        case AV_SET_AUDIO_LOST_CONDITION:
            if (!fits<AVAudioLostCondition>(record, size)) return AV_ER_INVALID_ARG;
            if (packetProtocol(conn)) return AV_ER_NOT_SUPPORTED;
            config.m_audioLostCondition =
                static_cast<int32_t>(read<AVAudioLostCondition>(record).nLostCondition);
            return 0;
        case AV_SET_SERVER_KUVE_RESET: {
            if (!fits<AVKUVEReset>(record, size)) return AV_ER_INVALID_ARG;
            if (const int32_t refused = kuveRefusal(conn)) return refused;
            return _avResetKUVELevel(conn->avKUVEConfig, read<AVKUVEReset>(record).nResetLevel,
                                     qova_platform_GetTickCount());
        }
        case AV_SET_SERVER_KUVE_SETTING: {
            if (!fits<AVKUVESetting>(record, size)) return AV_ER_INVALID_ARG;
            if (const int32_t refused = kuveRefusal(conn)) return refused;
            const auto s = read<AVKUVESetting>(record);
            return _avKUVESetting(conn->avKUVEConfig, s.bEnable, s.nCleanBufferConditionSec,
                                  s.nCleanBufferRatio, s.nAdjustmentKeepTimeSec, s.nIncreaseQualityCondSec,
                                  s.nDecreaseRatio, s.nInitLevel);
        }
        case AV_SET_SERVER_RESEND_BUFFER_SIZE: {
            if (!fits<AVServerResendBufferSize>(record, size)) return AV_ER_INVALID_ARG;
            const uint32_t kb = read<AVServerResendBufferSize>(record).nSize;
            config.m_nResendQueueSize = bytesOfKb(kb);
            // The client of the packet protocol sizes its buffer after ours.
            if (packetProtocol(conn) && isAVConnConnected(conn)) _avSetClientMaxBufSize(conn, kb);
            return 0;
        }
        case AV_SET_SERVER_DELAY_INTERVAL: {
            if (!fits<AVServerDelayInterval>(record, size)) return AV_ER_INVALID_ARG;
            if (packetProtocol(conn)) return AV_ER_NOT_SUPPORTED;
            const auto interval = read<AVServerDelayInterval>(record);
            config.nPacketDelayInterval = interval.nPacketNum;
            config.m_nDelay = interval.nDelayMs;
            return 0;
        }
        case AV_SET_CLIENT_BUFFER_SIZE: {
            if (!fits<AVClientBufferSize>(record, size)) {
                LOG_E("AV_SET_CLIENT_BUFFER_SIZE AV_ER_INVALID_ARG");
                return AV_ER_INVALID_ARG;
            }
            const auto buffer = read<AVClientBufferSize>(record);
            config.m_maxClientBufSize = bytesOfKb(buffer.nMaxBufSize);
            config.bIsUsrSetupClientBufSize = buffer.bUsrSetup;
            return 0;
        }
        default:  // AV_SET_DROP_SETTING and options of newer callers
            return 0;
    }
}

int32_t getOption(AVConn* conn, AV_GET_CONFIG option, void* record, int32_t size) {
    const AVUserConfig_t& config = conn->avUserConfig;
    const AVInfo_t& info = conn->avInfo;
    switch (option) {
        case AV_GET_SERVER_KUVE_STATUS: {
            if (!fits<AVServerKUVEStatus>(record, size)) return AV_ER_INVALID_ARG;
            if (const int32_t refused = kuveRefusal(conn)) return refused;
            bool needClean = false;
            const int32_t level = _avGetKUVELevel(conn->avKUVEConfig, &needClean);
            if (level < 0) return level;
            write(record, AVServerKUVEStatus{sizeof(AVServerKUVEStatus), static_cast<uint32_t>(level)});
            return 0;
        }
        case AV_GET_SERVER_RESEND_BUFFER_SIZE:
            if (!fits<AVServerResendBufferSize>(record, size)) return AV_ER_INVALID_ARG;
            write(record, AVServerResendBufferSize{sizeof(AVServerResendBufferSize),
                                                   config.m_nResendQueueSize / kKb});
            return 0;
        case AV_GET_SERVER_RESEND_BUFFER_USAGE_RATE: {
            if (!fits<AVServerResendBufferUsage>(record, size)) return AV_ER_INVALID_ARG;
            float rate = 0;
            if (config.m_nResendQueueSize == 0) {
                LOG_D("avResendBufRate()=[0], ResendQueueSize=[0]");
            } else {
                const uint32_t held = packetProtocol(conn) ? qova_packet_FifoSize(info.m_pSBlockFIFOAVFrame)
                                                           : qova_block_FifoSize(info.m_pBlockFIFOResend);
                rate = shareOf(held, config.m_nResendQueueSize);
            }
            write(record, AVServerResendBufferUsage{sizeof(AVServerResendBufferUsage), rate});
            return 0;
        }
        case AV_GET_SERVER_RESEND_FRAME_COUNT: {
            if (!fits<AVServerResendFrameCount>(record, size)) return AV_ER_INVALID_ARG;
            if (!packetProtocol(conn)) {
                write(record, AVServerResendFrameCount{sizeof(AVServerResendFrameCount),
                                                       qova_block_FifoGetFrmCount(info.m_pBlockFIFOResend)});
                return 0;
            }
            int32_t video = 0;
            int32_t audio = 0;
            const int32_t counted = _avGetResendQueueFrameCount(conn, &video, &audio);
            LOG_D("avServGetResendFrmCount video[%d] audio[%d]", video, audio);
            if (counted < 0) return counted;
            write(record, AVServerResendFrameCount{sizeof(AVServerResendFrameCount),
                                                   static_cast<uint32_t>(video + audio)});
            return counted;
        }
        case AV_GET_CLIENT_AUDIO_BUFFER_FRAME_COUNT: {
            if (!fits<AVClientAudioBufferFrameCount>(record, size)) return AV_ER_INVALID_ARG;
            if (!packetProtocol(conn)) {
                const int32_t ready = pelx::av::frame::_avCheckAudioBuf(conn);
                if (ready < 0) return ready;
                write(record, AVClientAudioBufferFrameCount{sizeof(AVClientAudioBufferFrameCount),
                                                            static_cast<uint32_t>(ready)});
                return ready;
            }
            int32_t audio = 0;
            int32_t video = 0;
            const int32_t counted = avCheckAVFrameBuf_new(conn, &audio, &video);
            if (counted < 0) return counted;
            write(record, AVClientAudioBufferFrameCount{sizeof(AVClientAudioBufferFrameCount),
                                                        static_cast<uint32_t>(audio)});
            return audio;
        }
        case AV_GET_CLIENT_BUFFER_USAGE_RATE:
            if (!fits<AVClientBufferUsage>(record, size)) return AV_ER_INVALID_ARG;
            write(record, AVClientBufferUsage{sizeof(AVClientBufferUsage), _avClientRecvBufUsageRate(conn)});
            return 0;
        case AV_GET_CONNECTION_STATUS:
            if (!fits<AVConnectionStatus>(record, size)) return AV_ER_INVALID_ARG;
            return _avStatusCheck(conn, static_cast<AVConnectionStatus*>(record));
        default:
            return 0;
    }
}

}  // namespace

int32_t _avSet(IVemroAV* av, AV_SET_CONFIG option, const void* record, int32_t size) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    AVConn* conn = avConnOf(av);
    const pelx::Lock lock(conn->avConnLock);
    return setOption(conn, option, record, size);
}

int32_t _avGet(IVemroAV* av, AV_GET_CONFIG option, void* record, int32_t size) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    AVConn* conn = avConnOf(av);
    const pelx::Lock lock(conn->avConnLock);
    return getOption(conn, option, record, size);
}

int32_t _avSetInner(IVemroAV* av, AV_SET_INNER_CONFIG option, const void* /*record*/, int32_t /*size*/) {
    AVConn* conn = avConnOf(av);
    const pelx::Lock lock(conn->avConnLock);
    if (option != AV_SET_INNER_FORCE_STOP) return 0;
    pelx::av::raiseStopped(conn);
    // A start inside its DTLS handshake gives up now rather than at the handshake's time-out.
    if (!isAVConnConnected(conn)) conn->channelInterface->ops.Disconnect(conn->channelInterface);
    avWakeSendWaiters(conn);
    return 0;
}
