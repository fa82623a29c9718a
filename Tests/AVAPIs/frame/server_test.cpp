// The frame protocol between two current peers made older by the bridge: IO control both ways under
// loss, the server's reset and the client's clean in mid-stream, a full resend buffer and the pauses
// of the send.
#include <future>

#include "AVAPIs/frame/made_up.h"
#include "Support/wall_clock.h"

namespace {

using namespace test;
using namespace test::frame;

// With twenty messages the types run from 0x1000 to 0x1013, so a receiver can tell from the type
// alone which message it should have got.
constexpr uint32_t kMessages = 20;
constexpr uint32_t kIoTypeBase = 0x1000;

// The text follows from n alone, so the receiving side rebuilds it instead of sharing data with
// the sender. Lengths differ on purpose of the comparison: n = 3 gives "message 3" and 111 times
// 'd', 120 bytes in all. With n below 20 the longest is n = 19 with 10 + 703 = 713 bytes, which
// fits both the 1020-byte limit of a message and the 1024-byte buffer of receiveMessages.
std::string messageOf(uint32_t n) {
    return "message " + std::to_string(n) + std::string(n * 37 % 900, static_cast<char>('a' + n % 26));
}

// Runs on threads of its own, so a failed ASSERT ends only this function and its thread; the
// receiver then fails too, when its wait for the next message runs out.
void sendMessages(int32_t av) {
    for (uint32_t n = 0; n < kMessages; ++n) {
        const std::string text = messageOf(n);
        ASSERT_EQ(avSendIOCtrl(av, kIoTypeBase + n, text.data(), static_cast<int32_t>(text.size())), 0) << n;
    }
}

/// Each message once, in order.
void receiveMessages(int32_t av) {
    std::vector<char> buffer(1024);
    for (uint32_t n = 0; n < kMessages; ++n) {
        uint32_t type = 0;
        const int32_t size =
            avRecvIOCtrl(av, &type, buffer.data(), static_cast<int32_t>(buffer.size()), 10000);
        // Stops at an error code before the size is cast to size_t, where a negative value would
        // become a huge length.
        ASSERT_GT(size, 0) << n;
        EXPECT_EQ(type, kIoTypeBase + n);
        EXPECT_TRUE(std::string(buffer.data(), static_cast<size_t>(size)) == messageOf(n)) << n;
    }
    // A message delivered a second time after the last one would be returned here. With a wait of
    // 300 ms an empty queue reports AV_ER_TIMEOUT; a wait of 0 reports AV_ER_DATA_NOREADY instead.
    uint32_t type = 0;
    EXPECT_EQ(avRecvIOCtrl(av, &type, buffer.data(), static_cast<int32_t>(buffer.size()), 300), AV_ER_TIMEOUT)
        << "no message came twice";
}

TEST(FrameIoControl, GoesBothWaysUnderLossEachMessageOnce) {
    FrameBridge bridge({.version = 8, .seed = 7});
    ASSERT_GE(bridge.client(), 0);
    // The rates are set only after the client has its index, so they disturb the messages and not
    // the login.
    bridge.set({.loss = 0.2, .reordering = 0.1});
    // Both directions run at once, with a sender and a receiver on each side, because a send can
    // wait for the other side to take the message. The fourth party is this thread. A failed
    // ASSERT inside receiveMessages returns only from that helper, so the joins below are still
    // reached.
    std::thread toClient([&] { sendMessages(bridge.server()); });
    std::thread toServer([&] { sendMessages(bridge.client()); });
    std::thread atServer([&] { receiveMessages(bridge.server()); });
    receiveMessages(bridge.client());
    atServer.join();
    toClient.join();
    toServer.join();
}

TEST(FrameIoControl, TakesUpTo1020BytesOfData) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    // With the four-byte type in front of it, 1020 bytes of data make a payload of 1024 bytes, as
    // large as a full piece of a frame.
    const std::string largest(1020, 'x');
    EXPECT_EQ(avSendIOCtrl(bridge.client(), kIoTypeBase, largest.data(), 1020), 0);
    EXPECT_EQ(avSendIOCtrl(bridge.client(), kIoTypeBase, largest.data(), 1021), AV_ER_EXCEED_MAX_SIZE);
    std::vector<char> buffer(1020);
    uint32_t type = 0;
    // A buffer one byte too short gets an error and leaves the message queued, which the next call
    // proves by reading it whole.
    EXPECT_EQ(avRecvIOCtrl(bridge.server(), &type, buffer.data(), 1019, 1000), AV_ER_BUFPARA_MAXSIZE_INSUFF)
        << "the message waits for a buffer it fits";
    EXPECT_EQ(avRecvIOCtrl(bridge.server(), &type, buffer.data(), 1020, 1000), 1020);
    // The queue is empty now: the refused send of 1021 bytes left nothing behind, and the failed
    // read did not leave a second copy.
    EXPECT_EQ(avRecvIOCtrl(bridge.server(), &type, buffer.data(), 1020, 0), AV_ER_DATA_NOREADY);
}

TEST(FrameIoControl, ASessionClosedUnderTheConnectionIsNamedAsSuchBothWays) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    // Only the session is closed; the AV connection on top of it is not stopped, so its index is
    // still accepted and the calls have to notice the closed session themselves. The receive has a
    // wait of 0 and must still name the close rather than report that no data is ready.
    PELX_Session_Close(bridge.b.sid);
    EXPECT_EQ(avSendIOCtrl(bridge.client(), kIoTypeBase, "x", 1), AV_ER_CHANNEL_SESSION_CLOSED);
    uint32_t type = 0;
    char buffer[8];
    EXPECT_EQ(avRecvIOCtrl(bridge.client(), &type, buffer, sizeof buffer, 0), AV_ER_CHANNEL_SESSION_CLOSED);
}

/// A message that finds the receiver's queue full is not acknowledged: its send waits until the
/// application has read, rather than hear that a message came that was dropped.
TEST(FrameIoControl, AMessageThatFindsTheQueueFullWaitsForRoomAndIsNotLost) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    ASSERT_EQ(avClientSetRecvBufMaxSize(bridge.client(), 1), 0);  // one message of 1020 bytes fills it
    const std::string first(1020, '1');
    const std::string second(1020, '2');
    // This send returns 0 before the application has read anything: being queued at the client is
    // enough for the acknowledgement.
    ASSERT_EQ(avSendIOCtrl(bridge.server(), kIoTypeBase, first.data(), 1020), 0);
    // The future is declared after the bridge and the text it uses. If an ASSERT below returns
    // early, its destructor waits for the send to end before either of them is destroyed.
    auto waiting = std::async(std::launch::async, [&] {
        return avSendIOCtrl(bridge.server(), kIoTypeBase + 1, second.data(), 1020);
    });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "no room for it yet";
    std::vector<char> buffer(1020);
    uint32_t type = 0;
    // Reading the first message makes the room that the second one waits for; only then can the
    // waiting send end with 0.
    ASSERT_EQ(avRecvIOCtrl(bridge.client(), &type, buffer.data(), 1020, 1000), 1020);
    EXPECT_EQ(type, kIoTypeBase);
    EXPECT_EQ(waiting.get(), 0);
    ASSERT_EQ(avRecvIOCtrl(bridge.client(), &type, buffer.data(), 1020, 3000), 1020);
    EXPECT_EQ(type, kIoTypeBase + 1);
    EXPECT_TRUE(std::string(buffer.data(), 1020) == second);
}

/// The peer closes the session while the server writes a frame of many packets: the write that meets
/// the close, and the checks of the calls after it, name the end in AV's codes.
TEST(FrameSessionEnd, SendsThatMeetTheEndOfTheSessionNameItAsAvDoes) {
    // Without a resend buffer a frame of 2 MiB, 2048 pieces of 1024 bytes, is not refused for want
    // of room, so the first result other than 0 should be the end of the session.
    FrameBridge bridge({.version = 8, .resend = 0});
    ASSERT_GE(bridge.client(), 0);
    const std::string video(2 << 20, 'v');
    const std::string audio(200, 'a');
    std::atomic<int> sent{0};
    auto ends = std::async(std::launch::async, [&] {
        // Keeps the first result other than 0 of each kind. A kind that has ended is not sent
        // again, so a later code cannot cover the one that met the close. The limit of 2000 rounds
        // ends the loop if no close is noticed.
        std::pair<int32_t, int32_t> first{0, 0};
        for (int tries = 0; tries < 2000 && (first.first == 0 || first.second == 0); ++tries) {
            if (first.first == 0)
                first.first = avSendFrameData(bridge.server(), video.data(),
                                              static_cast<int32_t>(video.size()), nullptr, 0);
            if (first.second == 0)
                first.second = avSendAudioData(bridge.server(), audio.data(),
                                               static_cast<int32_t>(audio.size()), nullptr, 0);
            ++sent;
            sent.notify_all();
        }
        return first;
    });
    // The wait returns once the counter has left 0, that is after the first round of one video and
    // one audio send.
    sent.wait(0);  // the close comes while frames are being written
    bridge.a.send(bridge.a.close());
    const auto [videoEnd, audioEnd] = ends.get();
    EXPECT_EQ(videoEnd, AV_ER_SESSION_CLOSE_BY_REMOTE);
    EXPECT_EQ(audioEnd, AV_ER_SESSION_CLOSE_BY_REMOTE);
}

/// Frames sent after the exchange all come, in order and whole; what came before it was whole too.
void expectStreamGoesOn(Receiver& receiver, uint32_t from, uint32_t to) {
    receiver.takeUntil(0, 0);
    auto stall = std::chrono::steady_clock::now() + 10s;
    // Unlike in takeUntil, this deadline is not moved by progress: the whole rest of the stream
    // has 10 s. The loop goes by the last number received and not by a count, since a reset or
    // clean may have removed earlier frames; for to = 160 it ends at frame 159.
    while ((receiver.videoNumbers.empty() || receiver.videoNumbers.back() + 1 < to) &&
           std::chrono::steady_clock::now() < stall) {
        if (!receiver.take(0)) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(receiver.wrong, 0u);
    EXPECT_TRUE(std::is_sorted(receiver.videoNumbers.begin(), receiver.videoNumbers.end()));
    // The binary search needs the order checked just above. For the range 60 to 160 exactly 100
    // numbers must lie at or after 60. A frame reported as lost is not in the list and makes the
    // count too small, while a repeated one was already counted as wrong by the receiver.
    const auto after = std::lower_bound(receiver.videoNumbers.begin(), receiver.videoNumbers.end(), from);
    EXPECT_EQ(static_cast<uint32_t>(receiver.videoNumbers.end() - after), to - from);
}

// n is the number inside the made-up frame and its info, not the protocol's own frame number. That
// lets a receiver with gapless off recognise frames on both sides of a gap.
void sendRange(int32_t av, uint32_t from, uint32_t to) {
    for (uint32_t n = from; n < to; ++n) {
        ASSERT_EQ(sendFrame(av, 0, n), 0) << n;
        std::this_thread::sleep_for(1ms);
    }
}

TEST(FrameReset, TheServerResetsTheClientInMidStreamAndTheStreamGoesOn) {
    FrameBridge bridge({.version = 8, .seed = 9});
    ASSERT_GE(bridge.client(), 0);
    bridge.set({.loss = 0.05});
    // Gapless is off, so the receiver takes the number from the frame's info and accepts a jump
    // forward, but not a step back.
    Receiver receiver{bridge.client(), false};
    sendRange(bridge.server(), 0, 60);  // not yet read: the reset throws some of it away
    std::thread reader([&] { receiver.takeUntil(30, 0); });
    reader.join();
    EXPECT_EQ(avServResetBuffer(bridge.server(), RESET_VIDEO, 3000), 0);
    // The same call on the client's index is refused: a reset is for the server to start.
    EXPECT_EQ(avServResetBuffer(bridge.client(), RESET_VIDEO, 1000), AV_ER_NO_PERMISSION);
    // Sending and reading overlap, because sendFrame retries while the resend buffer is full and
    // only the client's progress empties it. Frames 30 to 59 may be gone, so the count starts at
    // 60. The helper below uses only EXPECT, so the join is reached even when it fails.
    std::thread sender([&] { sendRange(bridge.server(), 60, 160); });
    expectStreamGoesOn(receiver, 60, 160);
    sender.join();
}

TEST(FrameReset, GivesUpWhenTheClientNeverAnswers) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    // With all packets dropped, the reset can end only by its own timeout.
    bridge.set({.loss = 1});
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(avServResetBuffer(bridge.server(), RESET_ALL, 500), AV_ER_TIMEOUT);
    // The lower bound shows that the call waited for an answer and did not fail at once; the 50 ms
    // below the timeout are tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 450ms);
}

TEST(FrameClean, TheClientCleansItsVideoInMidStreamAndTheServerNumbersOnFromIt) {
    FrameBridge bridge({.version = 8, .seed = 11});
    ASSERT_GE(bridge.client(), 0);
    bridge.set({.loss = 0.05});
    Receiver receiver{bridge.client(), false};
    sendRange(bridge.server(), 0, 60);
    // About 40 of the 60 frames are still unread when the clean comes, so there is something to
    // throw away in mid-stream.
    receiver.takeUntil(20, 0);
    EXPECT_EQ(avClientCleanVideoBuf(bridge.client()), 0);
    EXPECT_EQ(avClientCleanVideoBuf(bridge.server()), AV_ER_NOT_SUPPORTED) << "a client's call";
    std::thread sender([&] { sendRange(bridge.server(), 60, 160); });
    expectStreamGoesOn(receiver, 60, 160);
    sender.join();
    EXPECT_EQ(avClientCleanLocalBuf(bridge.client()), 0);
}

/// A clean that waits for the server's acknowledgement lets the connection lock go: a second clean
/// meanwhile is refused, as on the packet protocol, and the first still ends as it should.
TEST(FrameClean, ASecondCleanWhileOneWaitsIsRefused) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    bridge.set({.loss = 1});
    auto first = std::async(std::launch::async, [&] { return avClientCleanVideoBuf(bridge.client()); });
    EXPECT_EQ(first.wait_for(300ms), std::future_status::timeout) << "no answer comes";
    EXPECT_EQ(avClientCleanVideoBuf(bridge.client()), AV_ER_CLEAN_BUFFER_RUNNING);
    EXPECT_EQ(avClientCleanBuf(bridge.client()), AV_ER_CLEAN_BUFFER_RUNNING);
    EXPECT_EQ(avClientCleanLocalBuf(bridge.client()), 0) << "a local clean waits for nothing";
    // The requests sent so far were dropped, so the first clean can succeed now only if it asks
    // again while it waits.
    bridge.set({});
    EXPECT_EQ(first.get(), 0);
    // Once the first clean has ended, the connection must no longer count as being cleaned.
    EXPECT_EQ(avClientCleanVideoBuf(bridge.client()), 0);
}

TEST(FrameResendBuffer, RefusesFramesWhileFullAndTakesThemOnceTheClientHasThem) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    avServSetResendSize(bridge.server(), 16);
    const std::string frame(3000, 'f');
    EXPECT_EQ(avSendFrameData(bridge.server(), std::string(16 * 1024, 'b').data(), 16 * 1024, nullptr, 0),
              AV_ER_EXCEED_MAX_SIZE)
        << "a frame as large as the buffer";
    // No answer reaches the server from here on, so what it sends stays in the resend buffer and
    // the count below is exact.
    bridge.set({.loss = 1});
    int32_t sent = 0;
    while (avSendFrameData(bridge.server(), frame.data(), 3000, nullptr, 0) == 0) ++sent;
    // Six frames make 18000 bytes, more than the 16384 of the buffer: the sixth is still taken
    // with 15000 held, the seventh is refused with 18000 held. The usage rate expected below is
    // 1.0 and not the 1.1 of that division.
    EXPECT_EQ(sent, 6) << "16 KiB hold six frames of 3000 bytes";
    EXPECT_EQ(avSendFrameData(bridge.server(), frame.data(), 3000, nullptr, 0), AV_ER_EXCEED_MAX_SIZE);
    uint32_t held = 0;
    EXPECT_EQ(avServGetResendFrmCount(bridge.server(), &held), 0);
    EXPECT_EQ(held, 6u);
    EXPECT_FLOAT_EQ(avResendBufUsageRate(bridge.server()), 1.0F);
    bridge.set({});
    // The client asks for what it missed, holds the frames whole and says so; the buffer empties.
    std::vector<char> buffer(4096);
    int32_t taken = 0;
    // At most 2000 tries with pauses of 5 ms, about 10 s. A result other than 3000 counts as not
    // yet there. The indexes must run from 0 to 5, since the refused sends took none.
    for (int tries = 0; tries < 2000 && taken < sent; ++tries) {
        int32_t actual = 0, expected = 0, infoSize = 0;
        uint32_t index = 0;
        char info[16];
        if (avRecvFrameData2(bridge.client(), buffer.data(), 4096, &actual, &expected, info, sizeof info,
                             &infoSize, &index) == 3000) {
            EXPECT_EQ(index, static_cast<uint32_t>(taken));
            ++taken;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    EXPECT_EQ(taken, sent) << "the refused frames took no numbers";
    // Asked before anything more is sent: the next frame would be held again as soon as it arrives.
    EXPECT_EQ(avClientRecvBufUsageRate(bridge.client()), 0.0F) << "what was taken is no longer held";
    int32_t result = AV_ER_EXCEED_MAX_SIZE;
    // The client's word that it has the frames may still be on its way, so only a full buffer is
    // retried; another error ends the loop and fails the check below.
    for (int tries = 0; tries < 1000 && result == AV_ER_EXCEED_MAX_SIZE; ++tries) {
        result = avSendFrameData(bridge.server(), frame.data(), 3000, nullptr, 0);
        if (result != 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(result, 0);
}

/// A frame is bounded by the buffers that the application set, not by a size of its own.
TEST(FrameResendBuffer, AFrameLargerThanTheDefaultBuffersComesWholeOnceBothSidesRaisedThem) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    // Both sizes are in KiB: 16 MiB for the server and 8 MiB for the client, around a frame of 5
    // MiB and 100 bytes, which is 5121 pieces with 100 bytes in the last.
    avServSetResendSize(bridge.server(), 16 * 1024);
    ASSERT_EQ(avClientSetRecvBufMaxSize(bridge.client(), 8 * 1024), 0);
    std::string frame(5 * 1024 * 1024 + 100, '\0');
    // Each piece of 1024 bytes starts 7 higher than the one before, modulo 256: piece 0 with 0,
    // piece 1 with 7. Neighbouring pieces put together in the wrong order would therefore show;
    // the pattern repeats only after 256 pieces.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 7 / 1024);
    // Only the check value is compared at the end; the size in this info is that of made-up frame
    // 0, 40 bytes, and not of the frame sent here.
    const Info info = infoOf(0, 0);
    ASSERT_EQ(avSendFrameData(bridge.server(), frame.data(), static_cast<int32_t>(frame.size()), &info,
                              sizeof info),
              0);
    std::vector<char> buffer(6 * 1024 * 1024);
    int32_t result = AV_ER_DATA_NOREADY;
    Info came{};
    // Frames come without an event; the frame's pieces fill the buffer as they come.
    const bool whole = whileProgressing(
        [&] {
            int32_t actual = 0, expected = 0, infoSize = 0;
            uint32_t index = 0;
            result =
                avRecvFrameData2(bridge.client(), buffer.data(), static_cast<int32_t>(buffer.size()), &actual,
                                 &expected, reinterpret_cast<char*>(&came), sizeof came, &infoSize, &index);
            // An error ends the wait as well as a frame does; the comparison with the frame's size
            // below tells them apart.
            return result != AV_ER_DATA_NOREADY;
        },
        [&] { return avClientRecvBufUsageRate(bridge.client()); });
    ASSERT_TRUE(whole) << "the frame stopped coming";
    ASSERT_EQ(result, static_cast<int32_t>(frame.size()));
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
    EXPECT_EQ(came.check, info.check);
}

/// A piece's position has 16 bits, so a frame of more pieces could never be put together: it is refused
/// before it takes a number, even where no resend buffer bounds it.
TEST(FrameSize, AFrameOfMorePiecesThanPositionsCanNumberIsRefusedAndTakesNoNumber) {
    FrameBridge bridge({.version = 8, .resend = 0});
    ASSERT_GE(bridge.client(), 0);
    // One byte more than 65536 pieces of 1024 bytes makes 65537 pieces, while 16 bits number only
    // positions 0 to 65535.
    const std::string huge(64 * 1024 * 1024 + 1, 'h');
    EXPECT_EQ(avSendFrameData(bridge.server(), huge.data(), static_cast<int32_t>(huge.size()), nullptr, 0),
              AV_ER_EXCEED_MAX_SIZE);
    sendFrames(bridge.server(), 1, 0);
    // This receiver is gapless, so it also compares the protocol's index with the frame's number:
    // had the refused frame used up number 0, this one would come as wrong.
    Receiver receiver{bridge.client()};
    receiver.takeUntil(1, 0);
    EXPECT_EQ(receiver.videoNumbers, std::vector<uint32_t>{0}) << "the next frame is the first";
    EXPECT_EQ(receiver.wrong, 0U);
}

TEST(FrameKuve, AFullResendBufferAsksTheApplicationForAReset) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    avServSetResendSize(bridge.server(), 64);
    ASSERT_EQ(avKUVESetting(bridge.server(), 1, 3, 50, 5, 3, 50, AV_KUVE_LEVEL_QUALITY_NORMAL), 0);
    bridge.set({.loss = 1});  // nothing the client could answer leaves the resend buffer
    // 40 of the 64 KiB, or 62.5 percent, stay in use while nothing is acknowledged; the small
    // frames only give KUVE an occasion to answer.
    const std::string large(40 * 1024, 'k');
    const std::string small(100, 's');
    const auto send = [&](const std::string& frame) {
        return avSendFrameData(bridge.server(), frame.data(), static_cast<int32_t>(frame.size()), nullptr, 0);
    };
    EXPECT_EQ(send(large), 0) << "a level is read with avKUVECheck, not answered";
    passTime(1100ms);
    EXPECT_EQ(send(small), 0) << "no second yet covers the moment KUVE weighs";
    passTime(1100ms);
    EXPECT_EQ(send(small), AV_ER_KUVE_CLEAN_BUFFER) << "more than half the resend buffer in use";
    EXPECT_EQ(avKUVECheck(bridge.server()), AV_KUVE_LEVEL_QUALITY_LOW);
    // The loss has to end first, because the reset waits for the client's answer.
    bridge.set({});
    EXPECT_EQ(avServResetBuffer(bridge.server(), RESET_VIDEO, 3000), 0);
    EXPECT_EQ(send(small), 0) << "the reset settled the demand";
}

TEST(FramePacing, PausesBetweenPacketsAsTheServerWasTold) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    const std::string frame(6 * 1024, 'p');
    const auto timed = [&] {
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(
            avSendFrameData(bridge.server(), frame.data(), static_cast<int32_t>(frame.size()), nullptr, 0),
            0);
        return std::chrono::steady_clock::now() - begun;
    };
    EXPECT_LT(timed(), 60ms);
    EXPECT_EQ(avServSetDelayInterval(bridge.server(), 2, 30), 0);
    // Six packets with a pause after the second, fourth and sixth make 3 * 30 = 90 ms; the pause
    // after the last packet is part of the call.
    EXPECT_GE(timed(), 90ms) << "a pause after every second of six packets";
}

TEST(FrameWaits, AStopEndsACleanAndAnIoSendThatWaitForAPeerGoneQuiet) {
    FrameBridge bridge({.version = 8});
    ASSERT_GE(bridge.client(), 0);
    // Neither the clean nor the IO message can be answered, so both calls are left waiting until
    // the stops below end them.
    bridge.set({.loss = 1});
    auto clean = std::async(std::launch::async, [&] { return avClientCleanVideoBuf(bridge.client()); });
    auto send =
        std::async(std::launch::async, [&] { return avSendIOCtrl(bridge.server(), kIoTypeBase, "x", 1); });
    EXPECT_EQ(clean.wait_for(300ms), std::future_status::timeout) << "no answer comes";
    avClientStop(bridge.client());
    avServStop(bridge.server());
    // The bounded waits come before get(), which would otherwise block without limit on a call
    // that the stop did not end.
    ASSERT_EQ(clean.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(send.wait_for(5s), std::future_status::ready);
    EXPECT_LT(clean.get(), 0);
    EXPECT_LT(send.get(), 0) << "a stop never ends a send with success";
}

}  // namespace
