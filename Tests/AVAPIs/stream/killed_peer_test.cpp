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

/// Over a plain channel and over DTLS, whose reads wait in the secure channel.
class KilledCamera : public testing::TestWithParam<AvSecurityMode> {};

TEST_P(KilledCamera, ItsViewerLearnsItFellSilent) {
    StreamPair pair({.link = lab::Impairment{}, .mode = GetParam()}, [](int32_t av, lab::Channel& test) {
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

INSTANTIATE_TEST_SUITE_P(PlainAndDtls, KilledCamera, testing::Values(AV_SECURITY_SIMPLE, AV_SECURITY_DTLS),
                         [](const auto& each) { return each.param == AV_SECURITY_DTLS ? "Dtls" : "Plain"; });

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

namespace {

using namespace test;

constexpr uint32_t kTwoViewerFrames = 600;
constexpr uint32_t kKilledAt = 100;
/// Frames come every kFrameGap: a longer pause is a stall.
constexpr auto kStall = 2s;

/// A viewer on a host of its own: its count of the frames that came whole and in order.
void watch(lab::Channel& camera) {
    const lab::Core core;
    camera.meet("connect");
    const int32_t sid = lab::connectTo();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(avInitialize(1), 1);
    const AVClientStartInConfig in = clientConfig(sid, AV_SECURITY_SIMPLE, "admin", "right password", 15);
    AVClientStartOutConfig out{.cb = sizeof out};
    const int32_t av = avClientStartEx(&in, &out);
    ASSERT_GE(av, 0);
    camera.meet("started");
    MadeUpReceiver receiver(av);
    receiver.takeUntil(kTwoViewerFrames, 0, kStall);
    camera.send(receiver.intact(Kind::Video));
    avClientStop(av);
    EXPECT_EQ(avDeInitialize(), 0);
}

// The camera waits out the silence of a killed viewer while it streams on to the other, which sees no stall.
TEST(KilledPeer, TheOtherViewerOfTheCameraGoesOn) {
    lab::Lan lan;
    const lab::Host camera = lan.addHost();
    Peer doomed(lan.addHost(), watch);
    Peer survivor(lan.addHost(), watch);
    camera.enter();
    const lab::Core core;
    lab::goOnLan();
    EXPECT_EQ(avInitialize(2), 2);
    std::vector<int32_t> avs;
    for (Peer* viewer : {&doomed, &survivor}) {
        viewer->meet("connect");
        const int32_t sid = lab::acceptClient();
        ASSERT_GE(sid, 0);
        const AVServStartInConfig in = serverConfig(sid, AV_SECURITY_SIMPLE, 15, 1);
        AVServStartOutConfig out{.cb = sizeof out};
        avs.push_back(avServStartEx(&in, &out));
        ASSERT_GE(avs.back(), 0);
        viewer->meet("started");
    }

    std::optional<int32_t> doomedFate;
    std::optional<Clock::time_point> killed;
    for (uint32_t number = 0; number < kTwoViewerFrames; ++number) {
        if (number == kKilledAt) {
            PELX_Setup_Session_Alive_Timeout(kAliveTimeoutSec);
            killed = Clock::now();
            doomed.kill();
        }
        const std::vector<char> data = madeUpFrame(Kind::Video, number);
        const MadeUpInfo info = madeUpInfo(Kind::Video, number);
        // Nobody acknowledges the killed viewer's frames, so its queue fills: those frames are skipped.
        const int32_t toDoomed =
            doomedFate ? 0
                       : avSendFrameData(avs[0], data.data(), static_cast<int32_t>(data.size()), &info, 16);
        if (toDoomed != 0 && toDoomed != AV_ER_EXCEED_MAX_SIZE) {
            doomedFate = toDoomed;
            EXPECT_LT(Clock::now() - *killed, kEndBound);
        }
        ASSERT_EQ(sendMadeUp(avs[1], Kind::Video, number), 0) << "frame " << number;
        std::this_thread::sleep_for(kFrameGap);
    }
    EXPECT_EQ(doomedFate, AV_ER_REMOTE_TIMEOUT_DISCONNECT);
    EXPECT_EQ(survivor.receive<uint32_t>(), kTwoViewerFrames);
    for (const int32_t av : avs) avServStop(av);
    EXPECT_EQ(avDeInitialize(), 0);
}

}  // namespace
