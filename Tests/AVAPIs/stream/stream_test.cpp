// Streams through a link that loses, repeats and reorders, long enough for the packet numbers to wrap:
// with resend every video and audio frame arrives once, in order and byte for byte, in one direction or
// in both at once. Parity rebuilds what was lost before a resend is needed.
#include <future>
#include <regex>
#include <set>

#include "AVAPIs/stream/stream_fixture.h"
#include "Support/log_capture.h"

namespace {

using namespace test;

constexpr uint32_t kPacketPayload = 1024;
constexpr uint32_t kPacketNumbers = 65536;

struct Stream {
    const char* name;
    lab::Impairment link;
    AvSecurityMode mode;
    uint32_t video;
    uint32_t audio;
    bool twoWay;
};

/// The data packets that the frames take, parity aside.
uint32_t packetsOf(uint32_t video, uint32_t audio) {
    uint32_t packets = 0;
    for (uint32_t n = 0; n < video; ++n)
        packets += (madeUpSize(Kind::Video, n) + sizeof(MadeUpInfo) + kPacketPayload - 1) / kPacketPayload;
    return packets + audio;
}

/// Sends the video and audio frames interleaved, audio as often as video allows.
void sendAll(int32_t av, uint32_t video, uint32_t audio) {
    uint32_t a = 0;
    for (uint32_t v = 0; v < video || a < audio; ++v) {
        if (v < video) {
            ASSERT_EQ(sendMadeUp(av, Kind::Video, v), 0) << "video " << v;
        }
        if (a < audio) {
            ASSERT_EQ(sendMadeUp(av, Kind::Audio, a), 0) << "audio " << a;
            ++a;
        }
    }
}

struct Tally {
    uint32_t video;
    uint32_t audio;
    uint32_t wrong;
};

Tally takeAll(int32_t av, uint32_t video, uint32_t audio) {
    MadeUpReceiver receiver(av);
    receiver.takeUntil(video, audio, 60s);
    EXPECT_FALSE(receiver.fate()) << *receiver.fate();
    return {receiver.taken(Kind::Video), receiver.taken(Kind::Audio), receiver.wrong()};
}

class Streams : public testing::TestWithParam<Stream> {};

TEST_P(Streams, DeliverEveryFrameOnceInOrderAndIntact) {
    const Stream& stream = GetParam();
    if (!stream.twoWay) {
        EXPECT_GT(packetsOf(stream.video, stream.audio), kPacketNumbers + 4000);
    }
    StreamPair pair({.link = stream.link, .mode = stream.mode}, [stream](int32_t av, lab::Channel& test) {
        auto back = std::async(std::launch::async, [&] {
            return stream.twoWay ? takeAll(av, stream.video, stream.audio) : Tally{};
        });
        sendAll(av, stream.video, stream.audio);
        test.send(back.get());
        test.meet("received");
    });
    ASSERT_GE(pair.client(), 0);
    ASSERT_GE(pair.server(), 0);
    ASSERT_EQ(pair.agreed().resend, 1);
    ASSERT_EQ(pair.agreed().two_way_streaming, 1);

    auto forth = std::async(std::launch::async, [&] {
        if (stream.twoWay) sendAll(pair.client(), stream.video, stream.audio);
    });
    const Tally here = takeAll(pair.client(), stream.video, stream.audio);
    forth.get();
    EXPECT_EQ(here.video, stream.video);
    EXPECT_EQ(here.audio, stream.audio);
    EXPECT_EQ(here.wrong, 0u);
    const Tally there = pair.device().receive<Tally>();
    if (stream.twoWay) {
        EXPECT_EQ(there.video, stream.video);
        EXPECT_EQ(there.audio, stream.audio);
        EXPECT_EQ(there.wrong, 0u);
    }
    pair.device().meet("received");
}

constexpr lab::Impairment kLossy{.loss = 0.05, .duplication = 0.02, .reordering = 0.05, .delay = 2ms};

INSTANTIATE_TEST_SUITE_P(
    ThroughLoss, Streams,
    testing::Values(Stream{"pastTheWrap", kLossy, AV_SECURITY_SIMPLE, 26000, 26000, false},
                    Stream{"bothWaysOverDtls", kLossy, AV_SECURITY_DTLS, 3000, 3000, true}),
    [](const testing::TestParamInfo<Stream>& each) { return std::string(each.param.name); });

// Every packet that reaches the receive engine leaves a line with its number; a frame made whole although
// one of its packets never came was completed from the parity of its group.
TEST(Parity, RebuildsPacketsThatNeitherCameNorWereResent) {
    constexpr uint32_t kVideo = 2000;
    const uint32_t packets = packetsOf(kVideo, 0);
    ASSERT_LT(packets, kPacketNumbers);  // one number is one packet
    const LogCapture log;
    ASSERT_EQ(AV_Set_Log_Attr(LogAttr{nullptr, LEVEL_VERBOSE, 0, 0}), 0);
    StreamPair pair({.link = kLossy}, [](int32_t av, lab::Channel& test) {
        sendAll(av, kVideo, 0);
        test.meet("received");
    });
    ASSERT_GE(pair.client(), 0);
    const Tally got = takeAll(pair.client(), kVideo, 0);
    EXPECT_EQ(got.video, kVideo);
    EXPECT_EQ(got.wrong, 0u);
    pair.device().meet("received");

    const std::regex arrival(R"(recv avfrm\[\d+\] frm\[\d+\] payload\[\d+\] pkt\[(\d+)\])");
    std::set<uint32_t> arrived;
    for (const std::string& line : log.lines()) {
        std::smatch match;
        if (std::regex_search(line, match, arrival))
            arrived.insert(static_cast<uint32_t>(std::stoul(match[1])));
    }
    EXPECT_GT(arrived.size(), packets * 8 / 10);  // the lines are there
    EXPECT_LT(arrived.size(), packets);
}

}  // namespace
