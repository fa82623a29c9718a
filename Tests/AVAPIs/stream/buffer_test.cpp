// The buffers on either end of a stream: a caller's buffer too small for a frame keeps the frame for the
// next call, a small receive buffer holds the stream back without losing it, and a send queue that nothing
// empties says it is full, and takes frames again once the link is back.
#include "AVAPIs/stream/stream_fixture.h"

namespace {

using namespace test;

constexpr lab::Impairment kLossy{.loss = 0.05, .duplication = 0.02, .reordering = 0.05, .delay = 2ms};

struct Holding {
    const char* name;
    bool squeeze;
    uint32_t clientBufferKb;
    std::chrono::milliseconds beforeTaking;
    uint32_t frames;
};

class HeldBack : public testing::TestWithParam<Holding> {};

TEST_P(HeldBack, LosesNoFrame) {
    const Holding& holding = GetParam();
    const uint32_t frames = holding.frames;
    StreamPair pair({.link = kLossy, .clientBufferKb = holding.clientBufferKb},
                    [frames](int32_t av, lab::Channel& test) {
                        for (uint32_t n = 0; n < frames; ++n) {
                            ASSERT_EQ(sendMadeUp(av, Kind::Video, n), 0);
                            ASSERT_EQ(sendMadeUp(av, Kind::Audio, n), 0);
                        }
                        test.meet("received");
                    });
    ASSERT_GE(pair.client(), 0);
    std::this_thread::sleep_for(holding.beforeTaking);  // lets the buffer fill: there is nothing to wait for
    MadeUpReceiver receiver(pair.client(), {.squeeze = holding.squeeze});
    receiver.takeUntil(frames, frames, 20s);
    EXPECT_FALSE(receiver.fate());
    EXPECT_EQ(receiver.taken(Kind::Video), frames);
    EXPECT_EQ(receiver.taken(Kind::Audio), frames);
    EXPECT_EQ(receiver.wrong(), 0u);
    if (holding.squeeze) {
        EXPECT_EQ(receiver.squeezed(), 2 * frames);
    }
    pair.device().meet("received");
}

INSTANTIATE_TEST_SUITE_P(Buffers, HeldBack,
                         testing::Values(Holding{"callerBufferOneByteShort", true, 0, 0ms, 2000},
                                         Holding{"smallReceiveBuffer", false, 32, 300ms, 120}),
                         [](const testing::TestParamInfo<Holding>& each) {
                             return std::string(each.param.name);
                         });

TEST(FullSendQueue, SaysWhenFullAndSendsWhatItTookOnceTheLinkIsBack) {
    constexpr uint32_t kQueueKb = 64;
    constexpr uint32_t kMostFrames = 1000;
    StreamPair pair({.link = lab::Impairment{}}, [](int32_t av, lab::Channel& test) {
        avServSetResendSize(av, kQueueKb);
        test.meet("cut");
        uint32_t taken = 0;
        int32_t result = 0;
        while (taken < kMostFrames) {
            const std::vector<char> data = madeUpFrame(Kind::Video, taken);
            const MadeUpInfo info = madeUpInfo(Kind::Video, taken);
            result = avSendFrameData(av, data.data(), static_cast<int32_t>(data.size()), &info, sizeof info);
            if (result != 0) break;
            ++taken;
        }
        EXPECT_EQ(result, AV_ER_EXCEED_MAX_SIZE);
        test.send(taken);
        test.meet("restored");
        for (uint32_t n = taken; n < taken + 100; ++n) ASSERT_EQ(sendMadeUp(av, Kind::Video, n), 0);
        test.meet("received");
    });
    ASSERT_GE(pair.client(), 0);
    pair.link().set({.loss = 1});
    pair.device().meet("cut");
    const auto taken = pair.device().receive<uint32_t>();
    // The queue's size counts whole packets of 1024 bytes and more at most.
    EXPECT_GT(taken, kQueueKb / 3);
    EXPECT_LT(taken, kQueueKb * 2);
    pair.link().set({});
    pair.device().meet("restored");
    MadeUpReceiver receiver(pair.client());
    receiver.takeUntil(taken + 100, 0, 15s);
    EXPECT_FALSE(receiver.fate());
    EXPECT_EQ(receiver.taken(Kind::Video), taken + 100);
    EXPECT_EQ(receiver.wrong(), 0u);
    pair.device().meet("received");
}

}  // namespace
