#include "frame/messages.h"

#include <algorithm>

#include "module/av_module.h"

namespace pelx::av::frame {

namespace {

constexpr int32_t kRespondFloorMs = 10;
constexpr int32_t kRespondCeilingMs = 6000;
// The estimate moves 3/20 of the way to each sample, above a floor of 20 ms that it never smooths.
constexpr int32_t kSmoothBaseMs = 20;
constexpr int32_t kKeepParts = 17;
constexpr int32_t kSampleParts = 3;
constexpr int32_t kAllParts = 20;

}  // namespace

bool readFrameDatagram(Bytes datagram, FrameDatagram& out) {
    ByteReader reader(datagram);
    AVPacketHead head{};
    if (!readPacketHead(reader, head)) return false;
    const Bytes body = reader.rest().first(std::min(reader.remaining(), kMaxBody));
    if (head.payLoad > body.size()) return false;
    out.head = head;
    out.body = body;
    out.whole = datagram;
    return true;
}

AVPacketHead frameHead(uint8_t opCode, uint8_t type) {
    AVPacketHead head{};
    assemblePackHead(&head, opCode, type, kAvHeadVersion);
    return head;
}

int32_t writeFrame(AVConn* conn, const AVPacketHead& head, Bytes body) {
    uint8_t datagram[kHeadBytes + kMaxBody];
    ByteWriter writer(datagram);
    writer.write(head);
    writer.append(body.first(std::min(body.size(), kMaxBody)));
    IVemroChannel* channel = conn->channelInterface;
    return channel->ops.Write(channel, reinterpret_cast<const char*>(datagram),
                              static_cast<int32_t>(writer.size()));
}

int32_t sessionWriteCode(int32_t written) {
    switch (written) {
        case PELX_ER_SESSION_CLOSE_BY_REMOTE:
            return AV_ER_SESSION_CLOSE_BY_REMOTE;
        case PELX_ER_REMOTE_TIMEOUT_DISCONNECT:
            return AV_ER_REMOTE_TIMEOUT_DISCONNECT;
        case PELX_ER_INVALID_SID:
            return AV_ER_INVALID_SID;
        default:
            return 0;
    }
}

bool markSessionWrite(AVConn* conn, int32_t written) {
    AVInfo_t& info = conn->avInfo;
    switch (written) {
        case PELX_ER_SESSION_CLOSE_BY_REMOTE:
            info.m_bExit = 1;
            return true;
        case PELX_ER_REMOTE_TIMEOUT_DISCONNECT:
            info.m_bAbortedSess = 1;
            return true;
        case PELX_ER_INVALID_SID:
            info.m_bInvalidSID = 1;
            return true;
        default:
            return false;
    }
}

int32_t writeFailureCode(int32_t written) {
    const int32_t ended = sessionWriteCode(written);
    return ended != 0 ? ended : avErrorCodeCheck(written);
}

uint16_t nextRespondTime(uint16_t current, int32_t sampleMs) {
    int32_t next = current;
    if (sampleMs > 0)
        next = ((static_cast<int32_t>(current) - kSmoothBaseMs) * kKeepParts + kSampleParts * sampleMs) /
                   kAllParts +
               kSmoothBaseMs;
    return static_cast<uint16_t>(std::clamp(next, kRespondFloorMs, kRespondCeilingMs));
}

}  // namespace pelx::av::frame
