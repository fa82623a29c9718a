// A stream with resend goes on after whatever throws some of it away: the client's clean while frames
// flow, a reset whose answer was lost, a frame that the viewer could never hold, a reset in the pause
// of a paced send; and audio inside the video stream reaches a viewer that reads audio alone.
#include <future>

#include "AVAPIs/frame/made_up.h"

namespace {

using namespace test;
using namespace test::frame;

using Ways = FrameBridge::Ways;

/// Takes video until `count` more frames came, or nothing came for a while: how many came.
uint32_t takeVideo(Receiver& receiver, uint32_t count) {
    const size_t before = receiver.videoNumbers.size();
    auto stall = std::chrono::steady_clock::now() + 5s;
    while (receiver.videoNumbers.size() - before < count && std::chrono::steady_clock::now() < stall) {
        if (receiver.take(0)) {
            stall = std::chrono::steady_clock::now() + 5s;
        } else {
            std::this_thread::sleep_for(1ms);  // frames come without an event to wait on
        }
    }
    return static_cast<uint32_t>(receiver.videoNumbers.size() - before);
}

/// The server's resend buffer empties once the client has said that it holds, or gave up, every frame.
bool resendBufferEmpties(int32_t server) {
    return eventually([server] {
        uint32_t held = 1;
        avServGetResendFrmCount(server, &held);
        return held == 0;
    });
}

/// While frames flow, the server numbers on from the frame that the clean names as soon as it hears of
/// it, so frames of the new numbering come, and may come whole, before the clean returns.
TEST(FrameClean, CleansWhileFramesFlowNeverStopTheStream) {
    FrameBridge bridge({.version = 8, .seed = 21});
    ASSERT_GE(bridge.client(), 0);
    bridge.set({.reordering = 0.1});
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (uint32_t n = 0; !done; ++n) {
            ASSERT_EQ(sendFrame(bridge.server(), 0, n), 0);
            std::this_thread::sleep_for(2ms);
        }
    });
    // A frame's number is not its content's after a clean: the receiver checks each one against itself.
    Receiver receiver{bridge.client(), false};
    for (int clean = 0; clean < 20; ++clean) {
        ASSERT_EQ(avClientCleanVideoBuf(bridge.client()), 0) << clean;
        ASSERT_EQ(takeVideo(receiver, 3), 3u) << "the stream stopped after clean " << clean;
    }
    done = true;
    sender.join();
    EXPECT_EQ(receiver.wrong, 0u);
}

/// A reset that gave up for want of its answer: the client either never saw it or took it and only its
/// answer was lost, and with it the frame that the client goes on from. Either way what the server sends
/// once the link is sound again reaches the viewer, audio in its slots (version 7) and audio inside the
/// video stream (version 8).
TEST(FrameReset, AResetThatGaveUpLeavesAStreamTheClientReads) {
    for (const uint16_t version : {7, 8}) {
        for (const Ways ways : {Ways::both, Ways::toServer}) {
            SCOPED_TRACE(std::string(ways == Ways::both ? "the reset never came" : "its answer never came") +
                         ", version " + std::to_string(version));
            FrameBridge bridge({.version = version, .seed = 17});
            ASSERT_GE(bridge.client(), 0);
            Receiver receiver{bridge.client(), false};
            sendFrames(bridge.server(), 15, 15);  // the last five not yet read: the reset throws them away
            receiver.takeUntil(10, 10);
            bridge.set({.loss = 1}, ways);
            EXPECT_EQ(avServResetBuffer(bridge.server(), RESET_ALL, 300), AV_ER_TIMEOUT);
            bridge.set({}, ways);
            for (uint32_t n = 15; n < 30; ++n) {
                ASSERT_EQ(sendFrame(bridge.server(), 0, n), 0);
                ASSERT_EQ(sendFrame(bridge.server(), 1, n), 0);
                std::this_thread::sleep_for(5ms);
            }
            receiver.takeUntil(30, 30);
            EXPECT_EQ(receiver.next[0], 30u) << "video";
            EXPECT_EQ(receiver.next[1], 30u) << "audio";
            EXPECT_EQ(receiver.wrong, 0u);
        }
    }
}

/// A frame larger than twice the viewer's buffer could never be held whole: it is reported lost, the
/// server lets it go, and the frames after it come.
TEST(FrameWithResend, AFrameTheViewerCouldNeverHoldIsReportedLostAndTheStreamGoesOn) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    avServSetResendSize(bridge.server(), 4 * 1024);
    ASSERT_EQ(avClientSetRecvBufMaxSize(bridge.client(), 64), 0);
    const std::string huge(200 * 1024, 'h');
    for (uint32_t n = 0; n < 10; ++n) {
        if (n == 3) {
            ASSERT_EQ(
                avSendFrameData(bridge.server(), huge.data(), static_cast<int32_t>(huge.size()), nullptr, 0),
                0);
        } else {
            ASSERT_EQ(sendFrame(bridge.server(), 0, n), 0);
        }
    }
    Receiver receiver{bridge.client()};
    receiver.takeUntil(10, 0);
    EXPECT_EQ(receiver.next[0], 10u);
    EXPECT_EQ(receiver.lost[0], 1u) << "frame 3";
    EXPECT_EQ(receiver.wrong, 0u);
    EXPECT_TRUE(resendBufferEmpties(bridge.server())) << "the server was told that it may let frame 3 go";
}

/// A reset while a paced send waits between its pieces throws that frame away and numbers the stream
/// anew; the send must not then give back a number that is no longer its own.
TEST(FramePacing, AResetDuringThePauseOfASendLosesNoFrameAfterIt) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    Receiver receiver{bridge.client(), false};
    sendFrames(bridge.server(), 5, 0);
    receiver.takeUntil(5, 0);
    // Until the client has told of the frames before it, the paced frame is not all that the buffer holds.
    ASSERT_TRUE(resendBufferEmpties(bridge.server()));
    // A piece a second: a minute of pauses, among which the reset comes however slow the machine.
    ASSERT_EQ(avServSetDelayInterval(bridge.server(), 1, 1000), 0);
    const std::string paced(60 * 1024, 'p');
    auto slow = std::async(std::launch::async, [&] {
        return avSendFrameData(bridge.server(), paced.data(), static_cast<int32_t>(paced.size()), nullptr, 0);
    });
    ASSERT_TRUE(eventually([&] {
        uint32_t held = 0;
        avServGetResendFrmCount(bridge.server(), &held);
        return held != 0;  // the paced frame is in the buffer: its send has begun
    }));
    EXPECT_EQ(avServResetBuffer(bridge.server(), RESET_VIDEO, 3000), 0);
    EXPECT_EQ(slow.get(), AV_ER_EXCEED_MAX_SIZE) << "the reset threw the frame away";
    ASSERT_EQ(avServSetDelayInterval(bridge.server(), 0, 0), 0);
    for (uint32_t n = 5; n < 10; ++n) ASSERT_EQ(sendFrame(bridge.server(), 0, n), 0);
    EXPECT_EQ(takeVideo(receiver, 5), 5u);
    EXPECT_EQ(receiver.wrong, 0u);
    EXPECT_TRUE(resendBufferEmpties(bridge.server()));
}

/// An application that reads only audio, with a buffer too small for some video frame that the stream
/// carries ahead of the audio.
/// The audio buffer is smaller than some video frames: of 2048 bytes, or of 400, which holds every audio
/// frame (up to 320 bytes) but not the video frames from 400 to 1288 bytes, which could be audio.
TEST(FrameStream, AudioInsideTheVideoStreamPassesVideoFramesLargerThanTheAudioBuffer) {
    for (const int32_t room : {2048, 400}) {
        SCOPED_TRACE(room);
        FrameBridge bridge({.version = 8});
        ASSERT_GE(bridge.client(), 0);
        char data[2048];
        Info info{};
        uint32_t index = 0;
        EXPECT_EQ(
            avRecvAudioData(bridge.client(), data, room, reinterpret_cast<char*>(&info), sizeof info, &index),
            AV_ER_DATA_NOREADY);  // the first audio call, before the stream
        std::thread sender([&] { sendFrames(bridge.server(), 20, 20); });  // video of up to 2640 bytes
        uint32_t next = 0;
        auto stall = std::chrono::steady_clock::now() + 10s;
        while (next < 20 && std::chrono::steady_clock::now() < stall) {
            const int32_t size = avRecvAudioData(bridge.client(), data, room, reinterpret_cast<char*>(&info),
                                                 sizeof info, &index);
            if (size < 0) {
                ASSERT_EQ(size, AV_ER_DATA_NOREADY);
                std::this_thread::sleep_for(2ms);
                continue;
            }
            const std::string want = frameOf(1, next);
            EXPECT_EQ(info.number, next);
            EXPECT_TRUE(static_cast<size_t>(size) == want.size() &&
                        std::equal(want.begin(), want.end(), data));
            ++next;
        }
        sender.join();
        EXPECT_EQ(next, 20u);
    }
}

}  // namespace
