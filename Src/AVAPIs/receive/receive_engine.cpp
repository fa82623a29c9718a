// The dispatch of every packet-protocol datagram by its type: logins until one is accepted, then IO,
// audio and video, FEC, acknowledgements and statistics. The read thread, under the connection lock.
#include "receive/receive_engine.h"

#include <array>

#include "message/login.h"
#include "packet/datagram.h"
#include "qova_log.h"
#include "receive/receive_parts.h"
#include "session/login_check.h"

namespace pelx::av {

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

bool isServer(const AVConn* thiz) {
    return thiz->avInfo.m_SorC == 1;
}

/// A server has accepted a login once its check said so; a client once an accepting answer came. Either
/// takes part in a stream here only on the packet protocol: a frame-protocol connection has no sender
/// thread, and what the engine queued for one would pile up unsent.
bool loginAccepted(const AVConn* thiz) {
    const AVInfo_t& info = thiz->avInfo;
    if (info.m_bNewAVAPIProtocol != 1) return false;
    if (isServer(thiz)) return info.m_bCli_avLogin != 0;
    return info.m_retResult.load() == kLoginAccepted;
}

/// The packet-protocol answer to our login. A server ignores answers, and a client keeps the first
/// accepting one, of either protocol: a later answer cannot change what the login settled, nor turn a
/// connection that speaks the frame protocol to the packet protocol.
void takeLoginAnswer(AVConn* thiz, Bytes datagram) {
    if (isServer(thiz) || thiz->avInfo.m_retResult.load() == kLoginAccepted) return;
    LoginAnswer answer;
    if (!readLoginAnswer(datagram, answer) || answer.head.opCode != OPCODE_AV_LOGIN_1_RESP) return;
    AVInfo_t& info = thiz->avInfo;
    const int32_t sid = thiz->channelInterface->ops.GetSID(thiz->channelInterface);
    const uint8_t channel = thiz->channelInterface->ops.GetChID(thiz->channelInterface);
    info.m_nServType = answer.head.frmNo;
    LOG_I("======OPCODE_AV_LOGIN_1_RESP SID[%d], ChID[%d], pAVInfo->m_retResult[%d], resend[%d]", sid,
          channel, answer.result, info.bResend);
    info.bResend = answer.resend ? 1 : 0;
    info.m_opRemoteAbility = answer.ability;
    if (answer.hasTwoWay) thiz->remote_enable_two_way_stream = answer.twoWay;
    info.m_bNewAVAPIProtocol = 1;
    LOG_I(
        "======OPCODE_AV_LOGIN_1_RESP SID[%d], ChID[%d], set m_bNewAVAPIProtocol[%d] "
        "remote_enable_two_way_stream[%d]",
        sid, channel, info.m_bNewAVAPIProtocol, thiz->remote_enable_two_way_stream);
    // Last, since the waiting start reads the rest once it sees the result.
    info.m_retResult = answer.result;
}

/// Logins go to the server's check; a client ignores them.
int32_t takeLogin(AVConn* thiz, const uint8_t* datagram, int32_t size, uint8_t op) {
    if (op == OPCODE_AV_LOGIN_1_RESP) {
        takeLoginAnswer(thiz, bytesAt(datagram, static_cast<size_t>(size)));
        return 0;
    }
    if (!isServer(thiz)) return 0;
    return _avProcessLoginPacket(thiz, datagram, size, op);
}

/// What the datagram's form allows but no sound sender writes: an IO frame longer than any message.
bool isSound(const Datagram& d) {
    const bool io = (d.form == DatagramForm::framePacket || d.form == DatagramForm::fecPacket) &&
                    d.frame.nPacketType == PACKET_IOCTRL;
    return !io || d.frame.nSequenceCount <= kMaxIoFramePackets;
}

/// The datagrams that a statistic answer counts; an acknowledgement counts itself.
void countReceived(AVConn* thiz, uint8_t type) {
    if (type == PACKET_IOCTRL || isDataType(type) || type == PACKET_STATISTIC || type == PACKET_FEC)
        ++thiz->avInfo.m_cRecvCount;
}

void answerStatistic(AVConn* thiz, const Datagram& d) {
    AVInfo_t& info = thiz->avInfo;
    queueStatisticAnswer(info.m_pSBlockFIFOStaticticLoginAck, info, d.head.nSerialNo, d.statistic);
    info.m_cClientDelayedAckMs = kAckDelayMs;
}

/// A frame acknowledgement from the peer that receives our stream.
void takeFrameAck(AVConn* thiz, const Datagram& d) {
    AVInfo_t& info = thiz->avInfo;
    AvSendState& send = sendOf(thiz);
    const AckSituation situation{.now = qova_platform_GetTickCount(),
                                 .nowUs = GetTimeInMicroSecond(),
                                 .respondTimeMs = send.respondTimeMs.load(),
                                 .m_IOPacketNo = send.m_IOPacketNo,
                                 .bbr = nullptr};
    takeAcknowledgement(send, info, send, d, situation);
    if (info.bResend == 0) return;
    // BBR hears of it under its own lock, after the send queue's lock was let go.
    std::array<uint16_t, kMaxLostEntries> offsets{};
    for (size_t i = 0; i < d.ack.nLostCount; ++i) offsets[i] = d.lostAt(i);
    const Lock lock(info.m_BBRLock);
    OnACK(&info.m_bbr, d.ack.nPacketNo, d.ack.nPacketEndNo, situation.nowUs, d.ack.nLostCount,
          offsets.data());
}

}  // namespace

void sendAckNow(AVConn* thiz) {
    AvSendState& send = sendOf(thiz);
    std::array<uint8_t, sizeof(AVNewPacketHead) + kNewPacketBodyBytes> out{};
    const size_t size = buildAcknowledgement(thiz->avInfo, send, send.respondTimeMs.load(),
                                             qova_platform_GetTickCount(), out);
    if (size == 0) return;
    // A lost write is made good by the next acknowledgement or by its repeat.
    thiz->channelInterface->ops.Write(thiz->channelInterface, reinterpret_cast<const char*>(out.data()),
                                      static_cast<int32_t>(size));
}

int32_t dispatchPacket(AVConn* thiz, const Datagram& d) {
    AVInfo_t& info = thiz->avInfo;
    switch (d.form) {
        case DatagramForm::framePacket:
        case DatagramForm::fecPacket:
            if (d.form == DatagramForm::fecPacket) holdFecShard(thiz, d);
            if (d.frame.nPacketType == PACKET_IOCTRL) return takeIoPacket(thiz, d);
            if (d.frame.nPacketType == PACKET_FEC) {
                takeParity(thiz, d.fec.nFECGroup);
                return 0;
            }
            takeAvPacket(thiz, d);
            if (info.bResend != 0 && d.hasStatistic) answerStatistic(thiz, d);
            return 0;
        case DatagramForm::acknowledgement:
            takeFrameAck(thiz, d);
            return 0;
        case DatagramForm::statistic:
            if ((d.head.flags & kStatisticFollows) != 0) answerStatistic(thiz, d);
            return 0;
        case DatagramForm::statisticAnswer:
            takeStatisticAnswer(sendOf(thiz), d.statisticAnswer, qova_platform_GetTickCount());
            return 0;
        default:
            LOG_D("\nUnknown packet type 0x%04x, flag 0x%04x\n", d.head.payLoadType, d.head.flags);
            return 0;
    }
}

}  // namespace pelx::av

using namespace pelx;
using namespace pelx::av;

int32_t _doAVTransNew(AVConn* thiz, const uint8_t* datagram, int32_t size) {
    if (thiz == nullptr || datagram == nullptr || size <= 0) return 0;
    Datagram d;
    // A datagram that breaks its form changes nothing, not even the counts.
    if (!readDatagram(bytesAt(datagram, static_cast<size_t>(size)), d) || !isSound(d)) return 0;
    int32_t result = 0;
    if (d.form == DatagramForm::login) {
        result = takeLogin(thiz, datagram, size, d.head.flags);
    } else {
        // Until a login is accepted there is no stream to take part in.
        if (!loginAccepted(thiz)) return 0;
        countReceived(thiz, d.head.payLoadType);
        // Before the dispatch, which may acknowledge this very datagram.
        thiz->avInfo.m_cRecvPacket = 1;
        result = dispatchPacket(thiz, d);
    }
    thiz->avInfo.m_cRecvPacket = 1;
    thiz->avInfo.m_fifo_av_frame_in_use_by_recv_thread = false;
    return result;
}
