// A peer that is killed in mid-stream says nothing more: the other side learns of it from the silence, with
// the documented code, once the session's alive time-out has passed, and no call of it hangs.
#include <future>

#include "AVAPIs/stream/stream_fixture.h"
#include "pelx/core/setup.h"

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

/// Short, so that the test shows the bound; the survivor sets it before the kill.
constexpr uint32_t kAliveTimeoutSec = 2;
/// The alive task counts whole seconds of silence, and a loaded machine runs it late.
constexpr auto kLateness = 6s;
constexpr auto kEndBound = std::chrono::seconds(kAliveTimeoutSec) + kLateness;
/// The frames that show that the stream runs before the kill.
constexpr uint32_t kFramesBefore = 20;
/// A camera's pace, which leaves the queue room.
constexpr auto kFrameGap = 10ms;

/// Streams video until a send fails, and answers its code; 0 when none has failed within twice the patience.
int32_t streamUntilItFails(int32_t av, const std::function<void(uint32_t sent)>& onEach = {}) {
    const auto giveUp = Clock::now() + 2 * kPatience;
    for (uint32_t number = 0; Clock::now() < giveUp;) {
        const std::vector<char> data = madeUpFrame(Kind::Video, number);
        const MadeUpInfo info = madeUpInfo(Kind::Video, number);
        const int32_t result =
            avSendFrameData(av, data.data(), static_cast<int32_t>(data.size()), &info, sizeof info);
        if (result == AV_ER_EXCEED_MAX_SIZE) {
            std::this_thread::sleep_for(1ms);  // the queue has no event to wait on
            continue;
        }
        if (result != 0) return result;
        if (onEach) onEach(++number);
        std::this_thread::sleep_for(kFrameGap);
    }
    return 0;
}

TEST(KilledPeer, TheViewerOfAKilledCameraLearnsItFellSilent) {
    StreamPair pair({.link = lab::Impairment{}}, [](int32_t av, lab::Channel& test) {
        streamUntilItFails(av, [&](uint32_t sent) {
            if (sent == kFramesBefore) test.meet("streaming");
        });
    });
    ASSERT_GE(pair.client(), 0);
    MadeUpReceiver receiver(pair.client());
    pair.device().meet("streaming");
    receiver.takeUntil(kFramesBefore, 0, kPatience);
    ASSERT_EQ(receiver.taken(Kind::Video), kFramesBefore);

    PELX_Setup_Session_Alive_Timeout(kAliveTimeoutSec);
    const int32_t av = pair.client();
    auto receiving = std::async(std::launch::async, [av] {
        char buffer[64];
        uint32_t type = 0;
        return avRecvIOCtrl(av, &type, buffer, sizeof buffer, 60000);
    });
    const auto killed = Clock::now();
    pair.deviceProcess().kill();
    // Sent after the kill, so that nobody acknowledges it.
    auto sending = std::async(std::launch::async, [av] { return avSendIOCtrl(av, 0x3000, "anyone?", 8); });
    receiver.takeWhile([] { return true; }, kPatience);
    const auto ended = Clock::now() - killed;

    EXPECT_EQ(receiver.fate(), AV_ER_REMOTE_TIMEOUT_DISCONNECT);
    EXPECT_LT(ended, kEndBound);
    for (auto* waiting : {&receiving, &sending}) {
        ASSERT_EQ(waiting->wait_for(kPatience), std::future_status::ready) << "a waiting call hangs";
        EXPECT_EQ(waiting->get(), AV_ER_REMOTE_TIMEOUT_DISCONNECT);
    }
    EXPECT_EQ(receiver.wrong(), 0u);
}

TEST(KilledPeer, TheCameraOfAKilledViewerLearnsItFellSilent) {
    Pair pair({.role = lab::Role::Device, .link = lab::Impairment{}}, [](int32_t sid, lab::Channel& test) {
        EXPECT_EQ(avInitialize(4), 4);
        const AVClientStartInConfig in = clientConfig(sid, AV_SECURITY_SIMPLE, "admin", "right password", 15);
        AVClientStartOutConfig out{.cb = sizeof out};
        const int32_t av = avClientStartEx(&in, &out);
        ASSERT_GE(av, 0);
        MadeUpReceiver receiver(av);
        receiver.takeUntil(kFramesBefore, 0, kPatience);
        ASSERT_EQ(receiver.taken(Kind::Video), kFramesBefore);
        test.meet("watching");
        receiver.takeWhile([] { return true; }, kPatience);  // until the kill
    });
    EXPECT_EQ(avInitialize(4), 4);
    const AVServStartInConfig in = serverConfig(pair.sid(), AV_SECURITY_SIMPLE, 15, 1);
    AVServStartOutConfig out{.cb = sizeof out};
    const int32_t av = avServStartEx(&in, &out);
    ASSERT_GE(av, 0);

    std::optional<Clock::time_point> killed;
    const int32_t fate = streamUntilItFails(av, [&](uint32_t sent) {
        if (sent != kFramesBefore) return;
        pair.peer().meet("watching");
        PELX_Setup_Session_Alive_Timeout(kAliveTimeoutSec);
        killed = Clock::now();
        pair.peer().kill();
    });
    ASSERT_TRUE(killed);
    EXPECT_EQ(fate, AV_ER_REMOTE_TIMEOUT_DISCONNECT);
    EXPECT_LT(Clock::now() - *killed, kEndBound);
    avServStop(av);
    EXPECT_EQ(avDeInitialize(), 0);
}

}  // namespace
