// A local clean on a client whose stream lost whole frames, through a link that loses every copy of
// them: the frames it keeps are still handed on, so the stream goes on.
#include <cstring>
#include <future>
#include <optional>

#include "AVAPIs/frame/frame_fixture.h"
#include "Support/waiting.h"
#include "packet/records.h"
#include "packet/sequence.h"

namespace {

using namespace test;
using test::frame::startClient;
using test::frame::startServer;

/// The frame head that a data datagram carries, plain or in its FEC form; none in other datagrams.
std::optional<AVFrameHead> frameHeadOf(std::string_view datagram) {
    AVNewPacketHead head{};
    if (datagram.size() < sizeof head) return std::nullopt;
    std::memcpy(&head, datagram.data(), sizeof head);
    if (head.payLoadType != PACKET_FEC && !pelx::av::isDataType(head.payLoadType)) return std::nullopt;
    size_t at = sizeof head;
    if ((head.flags & pelx::av::kStatisticFollows) != 0) at += sizeof(AVStatistic);
    if (head.payLoadType == PACKET_FEC) at += sizeof(AVFECHead);
    AVFrameHead frame{};
    if (datagram.size() < at + sizeof frame) return std::nullopt;
    std::memcpy(&frame, datagram.data() + at, sizeof frame);
    return frame;
}

/// The newest packet number that an acknowledgement reports; none in other datagrams.
std::optional<uint16_t> newestAcknowledged(std::string_view datagram) {
    AVFrameACK ack{};
    if (datagram.size() < sizeof(AVNewPacketHead) + sizeof ack || datagram[0] != PACKET_AVFRAME_ACK)
        return std::nullopt;
    std::memcpy(&ack, datagram.data() + sizeof(AVNewPacketHead), sizeof ack);
    return ack.nPacketEndNo;
}

struct FrameInfo {
    uint16_t codec = 0x4e;
    uint8_t flags = 0;
    uint8_t reserved = 0;
    uint32_t number = 0;
};

/// The next video frame's number, or the receive's code.
int32_t receiveVideo(int32_t av) {
    char data[2048];
    FrameInfo info{};
    int32_t actual = 0;
    int32_t expected = 0;
    int32_t infoSize = 0;
    uint32_t index = 0;
    const int32_t result = avRecvFrameData2(av, data, sizeof data, &actual, &expected,
                                            reinterpret_cast<char*>(&info), sizeof info, &infoSize, &index);
    return result < 0 ? result : static_cast<int32_t>(info.number);
}

// Frames 2 and 4 of six never arrive, nor any parity that could rebuild them. The client takes 0 and 1,
// holds 3 and 5, and cleans locally: 3 is dropped and 5, the newest, kept. Both gaps lie behind the kept
// frame and are acknowledged with it, so the server sends neither again; the client must not wait for
// them.
TEST(LocalCleanAfterLoss, HandsOnTheKeptFramePastFramesLostWhole) {
    constexpr uint32_t kFrames = 6;
    const auto lost = [](uint32_t frmNo) { return frmNo == 2 || frmNo == 4; };
    std::atomic<int32_t> newestSent{-1};  // packet number of the last frame's packet
    std::atomic<int32_t> newestAcked{-1};
    SessionPair pair([&](std::string_view datagram, bool fromServer) {
        if (!fromServer) {
            if (const auto newest = newestAcknowledged(datagram)) newestAcked = *newest;
            return true;
        }
        const auto frame = frameHeadOf(datagram);
        if (!frame) return true;
        if (frame->nPacketType == PACKET_FEC || lost(frame->nFrmNo)) return false;
        if (frame->nFrmNo == kFrames - 1) newestSent = frame->nPacketNo;
        return true;
    });
    AvModule module;
    auto started = std::async(std::launch::async, [&] { return startServer(pair.a.sid, 1); });
    const int32_t client = startClient(pair.b.sid, 1);
    const int32_t server = started.get();
    ASSERT_GE(client, 0);
    ASSERT_GE(server, 0);

    for (uint32_t n = 0; n < kFrames; ++n) {
        const std::string data(100 + n, static_cast<char>('a' + n));
        const FrameInfo info{.number = n};
        ASSERT_EQ(avSendFrameData(server, data.data(), static_cast<int32_t>(data.size()), &info, sizeof info),
                  0);
    }
    for (const int32_t want : {0, 1}) {
        int32_t got = AV_ER_DATA_NOREADY;
        EXPECT_TRUE(eventually([&] { return (got = receiveVideo(client)) != AV_ER_DATA_NOREADY; }));
        ASSERT_EQ(got, want);
    }
    // Once the client acknowledges the last frame's packet, it holds every frame that can come. Packet
    // numbers wrap: an acknowledgement from before the first packet reports 0xFFFF, the one before 0.
    ASSERT_TRUE(eventually([&] {
        const int32_t sent = newestSent.load();
        const int32_t acked = newestAcked.load();
        return sent >= 0 && acked >= 0 &&
               comparePacketNo(static_cast<uint16_t>(acked), static_cast<uint16_t>(sent)) >= 0;
    }));
    EXPECT_EQ(receiveVideo(client), AV_ER_DATA_NOREADY) << "frame 2 never comes";

    EXPECT_EQ(avClientCleanLocalBuf(client), 0);
    int32_t got = AV_ER_DATA_NOREADY;
    EXPECT_TRUE(eventually([&] { return (got = receiveVideo(client)) != AV_ER_DATA_NOREADY; }));
    EXPECT_EQ(got, static_cast<int32_t>(kFrames - 1));

    avClientStop(client);
    avServStop(server);
}

}  // namespace
