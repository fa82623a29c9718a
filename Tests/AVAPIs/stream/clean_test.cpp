// Throwing away what is queued in mid-stream, through a lossy link: after a client's clean or a server's
// reset the stream goes on from later frames, each intact and none missing from the first one on.
#include "AVAPIs/stream/stream_fixture.h"

namespace {

using namespace test;

constexpr lab::Impairment kLossy{.loss = 0.05, .duplication = 0.02, .reordering = 0.05, .delay = 2ms};

/// Frames taken whole and in order by the first receiver, before the clean.
constexpr uint32_t kBefore = 200;
constexpr uint32_t kFrames = 3000;

TEST(CleanInMidStream, TheClientGoesOnFromLaterFramesWithNoneMissing) {
    StreamPair pair({.link = kLossy}, [](int32_t av, lab::Channel& test) {
        for (uint32_t n = 0; n < kFrames; ++n) ASSERT_EQ(sendMadeUp(av, Kind::Video, n), 0);
        test.meet("received");
    });
    ASSERT_GE(pair.client(), 0);
    MadeUpReceiver before(pair.client());
    before.takeUntil(kBefore, 0, 10s);
    ASSERT_EQ(before.taken(Kind::Video), kBefore);
    ASSERT_EQ(before.wrong(), 0u);

    EXPECT_EQ(avClientCleanBuf(pair.client()), 0);
    // Frame numbers go on after a clean, but the receiver's running index starts again.
    MadeUpReceiver after(pair.client(), {.resend = false});
    after.takeThrough(Kind::Video, kFrames - 1, 15s);
    EXPECT_FALSE(after.fate());
    EXPECT_EQ(after.wrong(), 0u);
    EXPECT_EQ(after.incomplete() + after.lost(), 0u);
    EXPECT_GE(after.first(Kind::Video), kBefore);
    EXPECT_EQ(after.last(Kind::Video), kFrames - 1);
    EXPECT_EQ(after.intact(Kind::Video), after.last(Kind::Video) - after.first(Kind::Video) + 1);
    pair.device().meet("received");
}

TEST(ResetInMidStream, TheServerSkipsWhatItQueuedAndSendsEveryLaterFrame) {
    constexpr uint32_t kAfter = 1000;
    StreamPair pair({.link = kLossy}, [](int32_t av, lab::Channel& test) {
        for (uint32_t n = 0; n < kAfter; ++n) ASSERT_EQ(sendMadeUp(av, Kind::Video, n), 0);
        EXPECT_EQ(avServResetBuffer(av, RESET_ALL, 5000), 0);
        for (uint32_t n = kAfter; n < 2 * kAfter; ++n) ASSERT_EQ(sendMadeUp(av, Kind::Video, n), 0);
        test.meet("received");
    });
    ASSERT_GE(pair.client(), 0);
    MadeUpReceiver receiver(pair.client(), {.resend = false});
    receiver.takeThrough(Kind::Video, 2 * kAfter - 1, 15s);
    EXPECT_FALSE(receiver.fate());
    EXPECT_EQ(receiver.wrong(), 0u);
    EXPECT_EQ(receiver.incomplete() + receiver.lost(), 0u);
    EXPECT_EQ(receiver.last(Kind::Video), 2 * kAfter - 1);
    // What came before the reset may be skipped; nothing after it.
    EXPECT_EQ(receiver.intactFrom(Kind::Video, kAfter), kAfter);
    pair.device().meet("received");
}

}  // namespace
