// Two current peers made to speak the frame protocol: with resend, video and audio cross a link that
// loses and reorders and arrive whole and in order, audio inside the video stream or in its slots.
#include "AVAPIs/frame/made_up.h"

namespace {

using namespace test;
using namespace test::frame;

constexpr uint32_t kFrames = 400;

TEST(FrameStream, TwoCurrentPeersBehindTheBridgeSpeakTheFrameProtocol) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.server(), 0);
    ASSERT_GE(bridge.client(), 0);
    EXPECT_EQ(bridge.agreed().resend, 1);
    st_AvStatus status{};
    EXPECT_EQ(avStatusCheck(bridge.server(), &status), AV_ER_NOT_SUPPORTED);
    EXPECT_EQ(avStatusCheck(bridge.client(), &status), AV_ER_NOT_SUPPORTED);
}

TEST(FrameStream, WithResendVideoAndAudioInsideItArriveWholeAndInOrderThroughLossAndReordering) {
    FrameBridge bridge({.version = 8, .seed = 3});
    ASSERT_GE(bridge.client(), 0);
    bridge.set({.loss = 0.05, .reordering = 0.05});
    Receiver receiver{bridge.client()};
    receiver.take(1);  // the first audio call comes before the stream, as an application's does
    std::thread sender([&] { sendFrames(bridge.server(), kFrames, kFrames); });
    receiver.takeUntil(kFrames, kFrames);
    sender.join();
    EXPECT_EQ(receiver.next[0], kFrames);
    EXPECT_EQ(receiver.next[1], kFrames);
    EXPECT_EQ(receiver.wrong, 0u);
    EXPECT_EQ(receiver.lost[0] + receiver.lost[1], 0u) << "audio in the video stream is resent with it";
}

TEST(FrameStream, AudioInItsSlotsIsAskedForAgainAndArrivesInOrder) {
    FrameBridge bridge({.version = 7, .seed = 5});
    ASSERT_GE(bridge.client(), 0);
    bridge.set({.loss = 0.03, .reordering = 0.03});
    Receiver receiver{bridge.client()};
    std::thread sender([&] { sendFrames(bridge.server(), kFrames, kFrames); });
    receiver.takeUntil(kFrames, kFrames);
    sender.join();
    EXPECT_EQ(receiver.next[0], kFrames);
    EXPECT_EQ(receiver.wrong, 0u);
    // Plain audio gives up what its resend could not bring back in time, and only that.
    EXPECT_GE(receiver.next[1], kFrames - 1);
    EXPECT_LT(receiver.lost[1], kFrames / 50);
}

TEST(FrameStream, AudioInsideTheVideoStreamReachesAnApplicationThatTakesOnlyAudio) {
    FrameBridge bridge({.version = 8, .seed = 13});
    ASSERT_GE(bridge.client(), 0);
    bridge.set({.loss = 0.05});
    Receiver receiver{bridge.client()};
    EXPECT_EQ(avCheckAudioBuf(bridge.client()), 0);  // the first audio call, before the stream
    std::thread sender([&] { sendFrames(bridge.server(), 0, 40); });
    auto stall = std::chrono::steady_clock::now() + 10s;
    while (receiver.next[1] < 40 && std::chrono::steady_clock::now() < stall) {
        if (!receiver.take(1)) std::this_thread::sleep_for(2ms);
    }
    sender.join();
    EXPECT_EQ(receiver.next[1], 40u);
    EXPECT_EQ(receiver.wrong, 0u);
    EXPECT_EQ(receiver.lost[1], 0u);
}

}  // namespace
