// The wall clock set forward or back in mid-stream, on either side, over a link that loses packets: every
// timer of the stream reads that clock, and the stream goes on, every frame in order and intact.
#include "Support/wall_clock.h"
#include "AVAPIs/stream/stream_fixture.h"

namespace {

using namespace test;

constexpr uint32_t kFrames = 200;
/// Where the clock moves.
constexpr uint32_t kMovedAt = kFrames / 2;
/// A camera's pace, so that frames are on their way and waiting for resends when the clock moves.
constexpr auto kFrameGap = 5ms;

enum class Mover { Camera, Viewer };

struct Move {
    const char* name;
    Mover mover;
    std::chrono::milliseconds by;
};

class WallClock : public testing::TestWithParam<Move> {};

TEST_P(WallClock, MovedInMidStreamLeavesItGoingOn) {
    const Move move = GetParam();
    StreamPair pair({.link = lab::Impairment{.loss = 0.05, .delay = 2ms}},
                    [move](int32_t av, lab::Channel& test) {
                        for (uint32_t number = 0; number < kFrames; ++number) {
                            if (number == kMovedAt && move.mover == Mover::Camera) shiftWallClock(move.by);
                            ASSERT_EQ(sendMadeUp(av, Kind::Video, number), 0) << "frame " << number;
                            std::this_thread::sleep_for(kFrameGap);
                        }
                        test.meet("received");
                    });
    ASSERT_GE(pair.client(), 0);
    MadeUpReceiver receiver(pair.client());
    if (move.mover == Mover::Viewer) {
        receiver.takeUntil(kMovedAt, 0, kPatience);
        shiftWallClock(move.by);
    }
    receiver.takeUntil(kFrames, 0, kPatience);
    EXPECT_EQ(receiver.fate(), std::nullopt);
    EXPECT_EQ(receiver.taken(Kind::Video), kFrames);
    EXPECT_EQ(receiver.intact(Kind::Video), kFrames);
    pair.device().meet("received");
}

INSTANTIATE_TEST_SUITE_P(
    ByMove, WallClock,
    testing::Values(Move{"cameraForward", Mover::Camera, 1h}, Move{"cameraBack", Mover::Camera, -1h},
                    Move{"viewerForward", Mover::Viewer, 1h}, Move{"viewerBack", Mover::Viewer, -1h}),
    [](const testing::TestParamInfo<Move>& each) { return std::string(each.param.name); });

}  // namespace
