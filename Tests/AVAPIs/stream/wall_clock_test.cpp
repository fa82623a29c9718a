// The wall clock set forward or back in mid-stream, on either side, over a link that loses packets: no timer
// of the stream may follow it, and the stream goes on, every frame in order and intact. A month is more than
// half of the tick's range, and years back leave it anywhere.
#include <future>

#include "AVAPIs/stream/stream_fixture.h"
#include "Support/wall_clock.h"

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
                    Move{"viewerForward", Mover::Viewer, 1h}, Move{"viewerBack", Mover::Viewer, -1h},
                    Move{"cameraMonth", Mover::Camera, 30 * 24h},
                    Move{"viewerMonth", Mover::Viewer, 30 * 24h},
                    Move{"cameraYearsBack", Mover::Camera, -20 * 8766h},
                    Move{"viewerYearsBack", Mover::Viewer, -20 * 8766h}),
    [](const testing::TestParamInfo<Move>& each) { return std::string(each.param.name); });

}  // namespace

namespace {

using namespace test;

constexpr auto kWait = 1500ms;
constexpr uint8_t kQuietChannel = 0;

struct Wait {
    const char* name;
    std::chrono::milliseconds move;
    /// Waits on the client's connection or its session, with kWait.
    int32_t (*call)(int32_t av, int32_t sid);
    int32_t timeoutCode;
};

int32_t waitForMessage(int32_t av, int32_t) {
    char buffer[64];
    uint32_t type = 0;
    return avRecvIOCtrl(av, &type, buffer, sizeof buffer, kWait.count());
}

int32_t waitForDatagram(int32_t, int32_t sid) {
    char buffer[PELX_MAX_PACKET_SIZE];
    return PELX_Session_Read(sid, buffer, sizeof buffer, kWait.count(), kQuietChannel);
}

class WaitingCall : public testing::TestWithParam<Wait> {};

// A blocking call keeps a deadline of the steady clock: a moved wall clock neither ends it early nor
// keeps it waiting for the hour.
TEST_P(WaitingCall, KeepsItsDeadlineWhenTheWallClockMoves) {
    const Wait& wait = GetParam();
    StreamPair pair({}, [](int32_t, lab::Channel& test) { test.meet("waited"); });
    ASSERT_GE(pair.client(), 0);
    const auto start = std::chrono::steady_clock::now();
    auto waiting = std::async(std::launch::async, [&] { return wait.call(pair.client(), pair.sid()); });
    std::this_thread::sleep_for(kWait / 3);  // into the wait
    shiftWallClock(wait.move);
    ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(waiting.get(), wait.timeoutCode);
    EXPECT_GE(waited, kWait);
    EXPECT_LT(waited, kWait + 2s);
    pair.device().meet("waited");
}

INSTANTIATE_TEST_SUITE_P(ByCall, WaitingCall,
                         testing::Values(Wait{"messageForward", 1h, waitForMessage, AV_ER_TIMEOUT},
                                         Wait{"messageBack", -1h, waitForMessage, AV_ER_TIMEOUT},
                                         Wait{"datagramForward", 1h, waitForDatagram, PELX_ER_TIMEOUT},
                                         Wait{"datagramBack", -1h, waitForDatagram, PELX_ER_TIMEOUT}),
                         [](const testing::TestParamInfo<Wait>& each) {
                             return std::string(each.param.name);
                         });

}  // namespace
