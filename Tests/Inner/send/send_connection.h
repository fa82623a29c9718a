// A connection of the packet protocol over a channel of the test's, which keeps every datagram written
// on it. The test drives the sender's send call itself, in virtual time, instead of its thread.
#pragma once

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "Support/wall_clock.h"
#include "connection/av_conn.h"
#include "packet/ack_intake.h"
#include "packet/datagram.h"
#include "send/send_engine.h"

namespace test {

struct RecordingChannel {
    IVemroChannel base{};
    std::mutex lock;
    std::vector<std::vector<uint8_t>> written;
    int32_t role = 1;

    static RecordingChannel& of(IVemroChannel* channel) {
        return *reinterpret_cast<RecordingChannel*>(channel);
    }

    RecordingChannel() {
        base.ops.Write = [](IVemroChannel* channel, const char* data, int32_t size) {
            RecordingChannel& self = of(channel);
            const std::lock_guard guard(self.lock);
            self.written.emplace_back(data, data + size);
            return size;
        };
        base.ops.GetRole = [](IVemroChannel* channel) { return of(channel).role; };
    }
};
static_assert(offsetof(RecordingChannel, base) == 0);

/// One datagram as it went out, read back with the protocol's own reader.
struct Sent {
    std::vector<uint8_t> bytes;
    pelx::av::Datagram datagram;
    bool valid = false;
};

class SendConnection {
public:
    enum Role : int8_t { kClient = 0, kServer = 1 };

    explicit SendConnection(Role role = kServer, bool resend = true) : conn_(std::make_unique<AVConn>()) {
        AVConn* c = conn_.get();
        channel_.role = role;
        c->channelInterface = &channel_.base;
        AVInfo_t& info = c->avInfo;
        info.m_SorC = role;
        info.m_nSID = 0;
        info.ChID = 0;
        info.bResend = resend ? 1 : 0;
        info.m_isConnected = 1;
        info.m_bNewAVAPIProtocol = 1;
        info.m_pSBlockFIFOAVFrame = qova_packet_FifoNew(PACKET_LIST_TREE);
        info.m_pSBlockFIFOIONonAcked = qova_packet_FifoNew(PACKET_LIST_TREE);
        info.m_pSBlockFIFOIOResend = qova_packet_FifoNew(PACKET_LIST_TREE);
        info.m_pSBlockFIFOIOFrame = qova_packet_FifoNew(PACKET_BINARY_TREE);
        info.m_pSBlockFIFOStaticticLoginAck = qova_packet_FifoNew(PACKET_LIST_TREE);
        info.m_pCBlockFIFOAVFrame = qova_packet_FifoNew(PACKET_BINARY_TREE);
        info.m_pCBlockFIFONewRecv = qova_packet_FifoNew(PACKET_LIST_TREE);
        info.m_pCBlockFIFOLostPacket = qova_packet_FifoNew(PACKET_LIST_TREE);
        info.m_pCBlockFIFORecvVFrame = qova_packet_FifoNew(PACKET_BINARY_TREE);
        info.m_pCBlockFIFORecvAFrame = qova_packet_FifoNew(PACKET_BINARY_TREE);
        info.m_acked_packets = new packet_t*[pelx::av::kAckedPacketsMax];
        info.m_sendWaiters = &c->sendWaiters;
        GetOpCodeSupportCurrent(&info.m_opRemoteAbility);
        InitBBR(&info.m_bbr);
        InitPacingSender(&info.m_sender);
        SetSendInferface(&info.m_sender, AVAPI_BBR_DoSend, c);
    }

    ~SendConnection() {
        AVInfo_t& info = conn_->avInfo;
        for (packet_fifo_t* fifo :
             {info.m_pSBlockFIFOAVFrame, info.m_pSBlockFIFOIONonAcked, info.m_pSBlockFIFOIOResend,
              info.m_pSBlockFIFOIOFrame, info.m_pSBlockFIFOStaticticLoginAck, info.m_pCBlockFIFOAVFrame,
              info.m_pCBlockFIFONewRecv, info.m_pCBlockFIFOLostPacket, info.m_pCBlockFIFORecvVFrame,
              info.m_pCBlockFIFORecvAFrame})
            qova_packet_FifoRelease(fifo);
        for (uint32_t i = 0; i < info.m_acked_packets_size; ++i) qova_packet_Release(info.m_acked_packets[i]);
        delete[] info.m_acked_packets;
        DeinitBBR(&info.m_bbr);
    }

    AVConn* conn() { return conn_.get(); }
    AVInfo_t& info() { return conn_->avInfo; }
    pelx::av::AvSendState& send() { return conn_->avInfo; }
    pelx::av::AvReceiveState& receive() { return conn_->avInfo; }

    /// One send call 10 ms after the previous one, with the quota given.
    int32_t sendCall(uint32_t quota = 1 << 20) {
        passTime(std::chrono::milliseconds(10));
        uint32_t sent = 0;
        return AVAPI_BBR_DoSend(&send().m_sender, quota, &sent, conn());
    }

    /// An acknowledgement from the peer, as the read thread takes it in: everything up to `cumulative`,
    /// and above it up to `newest` all but the offsets listed.
    void acknowledge(uint16_t cumulative, uint16_t newest, std::vector<uint16_t> lost = {},
                     uint16_t io = 0xFFFF) {
        std::array<uint8_t, 2048> bytes{};
        const size_t size = pelx::av::writeAcknowledgement(
            bytes, AVNewPacketHead{.version = pelx::av::kPacketVersion},
            AVFrameACK{.nPacketNo = cumulative, .nPacketEndNo = newest, .nIOPacketNo = io}, lost);
        pelx::av::Datagram datagram;
        ASSERT_TRUE(pelx::av::readDatagram(std::span(bytes.data(), size), datagram));
        const pelx::Lock lock(conn_->avConnLock);
        pelx::av::AvSendState& s = send();
        const pelx::av::AckSituation situation{.now = qova_platform_GetTickCount(),
                                               .nowUs = GetTimeInMicroSecond(),
                                               .respondTimeMs = s.respondTimeMs.load(),
                                               .m_IOPacketNo = s.m_IOPacketNo,
                                               .bbr = &s.m_bbr};
        pelx::av::takeAcknowledgement(s, counts_, s, datagram, situation);
        // As the read thread does once it is done with the queue.
        receive().m_fifo_av_frame_in_use_by_recv_thread = false;
    }

    /// The peer answered our latest statistic, with a round trip of 40 ms.
    void answerStatistics() {
        const uint32_t now = qova_platform_GetTickCount();
        pelx::av::takeStatisticAnswer(send(), AVStatisticACK{.nTimestamp = static_cast<uint16_t>(now - 40)},
                                      now);
    }

    /// What was written since the previous call, read back.
    std::vector<Sent> take() {
        std::vector<std::vector<uint8_t>> raw;
        {
            const std::lock_guard guard(channel_.lock);
            raw.swap(channel_.written);
        }
        std::vector<Sent> all(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) {
            all[i].bytes = std::move(raw[i]);
            all[i].valid = pelx::av::readDatagram(all[i].bytes, all[i].datagram);
        }
        return all;
    }

private:
    std::unique_ptr<AVConn> conn_;
    RecordingChannel channel_;
    pelx::av::StatisticCounts counts_;
};

/// The frame and IO packets among datagrams, in the order they went.
inline std::vector<const Sent*> framePackets(const std::vector<Sent>& all) {
    std::vector<const Sent*> packets;
    for (const Sent& sent : all)
        if (sent.valid && (sent.datagram.form == pelx::av::DatagramForm::framePacket ||
                           (sent.datagram.form == pelx::av::DatagramForm::fecPacket &&
                            sent.datagram.frame.nPacketType != PACKET_FEC)))
            packets.push_back(&sent);
    return packets;
}

}  // namespace test
