// Without resend through a lossy link: what arrives is intact and in order, and each frame that cannot be
// had is given up once, as incomplete (video that lost some packets) or lost (audio, or nothing held).
#include "AVAPIs/stream/stream_fixture.h"

namespace {

using namespace test;

constexpr uint32_t kVideo = 3000;
constexpr uint32_t kAudio = 3000;
/// Sent after the counted ones, so that the last of those is not left waiting for a later frame.
constexpr uint32_t kTail = 50;
constexpr auto kPace = std::chrono::milliseconds(2);

TEST(WithoutResend, GivesUpWhatWasLostAndDeliversTheRestIntact) {
    StreamPair pair(
        {.link = lab::Impairment{.loss = 0.05, .duplication = 0.02, .reordering = 0.05, .delay = 2ms},
         .resend = 0},
        [](int32_t av, lab::Channel& test) {
            uint32_t a = 0;
            for (uint32_t v = 0; v < kVideo; ++v) {
                ASSERT_EQ(sendMadeUp(av, Kind::Video, v), 0);
                ASSERT_EQ(sendMadeUp(av, Kind::Audio, a++), 0);
                // At a camera's pace, which a sanitizer build's receiver keeps up with: one that falls far
                // behind loses whole runs of frames to its full buffer, given up as one, which is not the
                // link's loss that this test counts.
                std::this_thread::sleep_for(kPace);
            }
            for (uint32_t n = 0; n < kTail; ++n) ASSERT_EQ(sendMadeUp(av, Kind::Audio, a++), 0);
            test.meet("stop");
        });
    ASSERT_GE(pair.client(), 0);
    ASSERT_EQ(pair.agreed().resend, 0);
    MadeUpReceiver receiver(pair.client(), {.resend = false});
    receiver.takeUntil(kVideo, kAudio, 20s);
    EXPECT_FALSE(receiver.fate());
    EXPECT_EQ(receiver.wrong(), 0u);
    EXPECT_EQ(
        receiver.intact(Kind::Video) + receiver.intact(Kind::Audio) + receiver.incomplete() + receiver.lost(),
        kVideo + kAudio);
    EXPECT_GT(receiver.incomplete(), 0u);
    EXPECT_GT(receiver.lost(), 0u);
    // 5% loss leaves most frames whole: what is given up is what lost a packet, not more.
    EXPECT_GT(receiver.intact(Kind::Video), kVideo * 8 / 10);
    EXPECT_GT(receiver.intact(Kind::Audio), kAudio * 8 / 10);
    pair.device().meet("stop");
}

}  // namespace
