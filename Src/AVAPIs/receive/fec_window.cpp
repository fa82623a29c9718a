// FEC on the receiving side: the shards of each group as they come, the rebuilding of a group's lost
// packets once its parity arrives, and the decode window that forgets groups about a second old. The
// read thread, under the connection lock.
#include <algorithm>
#include <array>

#include "packet/checksum.h"
#include "qova_log.h"
#include "receive/receive_engine.h"
#include "receive/receive_parts.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr uint16_t kWidestWindow = 20;
constexpr uint16_t kNarrowestWindow = 2;
constexpr uint16_t kWindowMs = 1000;

/// Groups to keep behind the newest: those of about one second at the pace parity packets come.
uint16_t windowFor(uint16_t intervalMs) {
    if (intervalMs == 0) return kWidestWindow;
    return std::clamp<uint16_t>(static_cast<uint16_t>(kWindowMs / intervalMs), kNarrowestWindow,
                                kWidestWindow);
}

/// A rebuilt packet is taken only when its sizes, placement and checksum hold, as a received one's do.
bool takeRebuilt(AVConn* thiz, uint16_t group, uint8_t serial, Bytes shard) {
    ByteReader reader(shard);
    const auto head = reader.read<AVFrameHead>();
    if (head.nPayload == 0 || head.nPayload > kMaxAVPayload) {
        LOG_W("drop fec decode data due to invalid data payload[%d]\n", head.nPayload);
        return false;
    }
    AVFrameHead checked{};
    Bytes payload;
    if (!readRebuiltPacket(shard, checked, payload)) {
        AVFrameHead copy = head;
        const uint16_t computed =
            avCalculate_checksum(&copy, shard.data() + sizeof(AVFrameHead), head.nPayload);
        LOG_W(
            "data changed drop now orignal groupNo[%d] SerialNo[%d] frmNo[%d] packetNo[%d] packettype[%d] "
            "checksum_o[%d] checksum[%d]\n",
            group, serial, head.nFrmNo, head.nPacketNo, head.nPacketType,
            head.reserved[0] | head.reserved[1] << 8, computed);
        return false;
    }
    // Only audio and video are grouped; anything else did not come from a sound sender.
    if (!isDataType(checked.nPacketType) || !isValidFrame(checked, nullptr)) return false;
    _putPacketIntoPacketQueue(thiz, payload.data(), &checked, checked.nPacketType);
    return true;
}

}  // namespace

void holdFecShard(AVConn* thiz, const Datagram& d) {
    if (d.fec.nFECkValue == 0) return;
    AVFECDecodeGroups& store = thiz->avInfo.m_fecGroups;
    const uint8_t type = d.frame.nPacketType;
    if (type == PACKET_FEC) {
        avPutdecodeDataToFifo(&store, d.payload.data(), static_cast<int32_t>(d.payload.size()), &d.fec,
                              PACKET_FEC);
        return;
    }
    if (!isDataType(type)) return;
    std::array<uint8_t, kFECShardBytes> shard{};
    ByteWriter writer(shard);
    writer.write(d.frame);
    writer.append(d.payload);
    avPutdecodeDataToFifo(&store, shard.data(), static_cast<int32_t>(writer.size()), &d.fec, type);
}

void takeParity(AVConn* thiz, uint16_t group) {
    AVInfo_t& info = thiz->avInfo;
    const auto now = static_cast<uint16_t>(qova_platform_GetTickCount());
    const uint16_t window = windowFor(static_cast<uint16_t>(now - info.recv_fec_time));
    info.recv_fec_time = now;
    const int32_t result = _do_fec_decode(thiz, group);
    if (result != 0) LOG_W("PACKET_FEC _do_fec_decode(%d) error[%d]\n", group, result);
    dropFecGroupsBefore(info.m_fecGroups, static_cast<uint16_t>(group - window));
}

}  // namespace pelx::av

using namespace pelx;
using namespace pelx::av;

int32_t _do_fec_decode(AVConn* thiz, uint16_t group) {
    AVFECDecodeGroups& store = thiz->avInfo.m_fecGroups;
    if (avCheckDecode(&store, group) != 0) return 0;
    const uint8_t n = fecDataCount(store, group);
    int32_t result = 0;
    for (uint8_t serial = 0; serial < n; ++serial) {
        bool rebuilt = false;
        const Bytes shard = fecDataShard(store, group, serial, &rebuilt);
        if (!rebuilt) continue;
        if (!takeRebuilt(thiz, group, serial, shard)) {
            result = -1;
            break;
        }
    }
    dropFecGroup(store, group);
    _putPacketIntoFrameQueue(thiz);
    return result;
}
