// The library as the client of a hand-made older server: frames given up without resend, frame
// information across two packets, plain and reliable audio, and heads that lie about what follows them.
#include "AVAPIs/frame/frame_fixture.h"

namespace {

using namespace test;
using namespace test::frame;

std::string bytesFor(uint32_t n, size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((n * 131 + i * 7) & 0xFF);
    return data;
}

/// Piece `pos` of frame n, whose image is data of `dataSize` bytes and `info` after it.
void sendPiece(HandServer& server, uint32_t n, uint32_t dataSize, std::string_view info, uint16_t pos,
               uint32_t serial = 0) {
    const std::string image = bytesFor(n, dataSize) + std::string(info);
    AVPacketHead head = server.data(OPCODE_VIDEO_DATA, n);
    head.frmSize = dataSize;
    head.frmInfoSize = static_cast<uint16_t>(info.size());
    head.packNoInFrm = pos;
    const std::string piece = image.substr(size_t{pos} * 1024, 1024);
    head.payLoad = static_cast<uint16_t>(piece.size());
    head.nSerialNo = serial;
    server.send(head, piece);
}

void sendFrame(HandServer& server, uint32_t n, uint32_t dataSize, std::string_view info = {}) {
    const uint32_t pieces = (dataSize + static_cast<uint32_t>(info.size()) + 1023) / 1024;
    for (uint16_t pos = 0; pos < pieces; ++pos) sendPiece(server, n, dataSize, info, pos);
}

struct Taken {
    int32_t result;
    int32_t actual;
    int32_t expected;
    int32_t infoSize;
    uint32_t index;
    std::string data;
    std::string info;
};

Taken takeVideo(int32_t av, size_t room = 8192) {
    std::vector<char> data(room);
    char info[64] = {};
    Taken t{};
    t.result = avRecvFrameData2(av, data.data(), static_cast<int32_t>(data.size()), &t.actual, &t.expected,
                                info, sizeof info, &t.infoSize, &t.index);
    if (t.actual > 0) t.data.assign(data.data(), static_cast<size_t>(t.actual));
    if (t.infoSize > 0) t.info.assign(info, static_cast<size_t>(t.infoSize));
    return t;
}

/// Asks until the frame is there or a while has passed: the read thread files what the test sent.
Taken awaitVideo(int32_t av) {
    Taken t{};
    for (int tries = 0; tries < 300; ++tries) {
        t = takeVideo(av);
        if (t.result != AV_ER_DATA_NOREADY) return t;
        std::this_thread::sleep_for(5ms);
    }
    return t;
}

/// Waits until what the test sent has been filed, which a later answer of the library shows.
void settle(HandServer& server) {
    AVPacketHead io{};
    io.opCode = OPCODE_AV_IOCTRL_USER;
    io.ver = 7;
    static uint32_t number = 1000;
    io.frmNo = ++number;
    io.payLoad = 4;
    server.send(io, std::string("\0\0\0\0", 4));  // an inner type, which nothing queues
    ASSERT_TRUE(server.next(OPCODE_AV_IOCTRL_USER_ACK));
}

TEST(FrameWithoutResend, GivesUpAnIncompleteFrameAndSkipsAnAbsentOne) {
    HandServer server(0);
    ASSERT_GE(server.client, 0);
    const std::string info(16, 'i');
    sendPiece(server, 0, 3000, info, 0);
    sendPiece(server, 0, 3000, info, 1);
    sendFrame(server, 2, 100);
    settle(server);
    const Taken incomplete = takeVideo(server.client);
    EXPECT_EQ(incomplete.result, AV_ER_INCOMPLETE_FRAME) << "frame 2 came before frame 0 was whole";
    EXPECT_EQ(incomplete.actual, 2048);
    EXPECT_TRUE(incomplete.data == bytesFor(0, 3000).substr(0, 2048));
    EXPECT_EQ(incomplete.infoSize, 0);

    EXPECT_EQ(takeVideo(server.client).result, AV_ER_DATA_NOREADY) << "frame 1 may still come";
    for (uint32_t n = 3; n < 6; ++n) sendFrame(server, n, 100);
    settle(server);
    EXPECT_EQ(takeVideo(server.client).result, AV_ER_DATA_NOREADY) << "4 packets wait: not yet lost";
    sendFrame(server, 6, 100);
    settle(server);
    EXPECT_EQ(takeVideo(server.client).result, AV_ER_LOSED_THIS_FRAME) << "5 packets wait";
    const Taken next = takeVideo(server.client);
    EXPECT_EQ(next.result, 100);
    EXPECT_EQ(next.index, 2u);
    EXPECT_TRUE(next.data == bytesFor(2, 100));
}

TEST(FrameWithoutResend, AnIncompleteFrameWhoseLastPieceCameGivesItsInformationApartFromItsData) {
    HandServer server(0);
    ASSERT_GE(server.client, 0);
    const std::string info = "0123456789abcdef";
    sendPiece(server, 0, 3000, info, 0);
    sendPiece(server, 0, 3000, info, 2);  // 952 bytes of data, then the information
    sendFrame(server, 2, 100);
    settle(server);
    const Taken t = takeVideo(server.client);
    EXPECT_EQ(t.result, AV_ER_INCOMPLETE_FRAME);
    EXPECT_EQ(t.actual, 1024 + 952) << "the data bytes that came, not the information";
    EXPECT_EQ(t.info, info);
}

TEST(FrameWithResend, ABufferTooSmallIsToldAtOnceAndTheFrameWaitsForALargerOne) {
    HandServer server(1);
    ASSERT_GE(server.client, 0);
    sendPiece(server, 0, 1500, {}, 0);
    settle(server);
    EXPECT_EQ(takeVideo(server.client, 1000).result, AV_ER_BUFPARA_MAXSIZE_INSUFF)
        << "before the frame is whole";
    sendPiece(server, 0, 1500, {}, 1);
    settle(server);
    const Taken small = takeVideo(server.client, 1000);
    EXPECT_EQ(small.result, AV_ER_BUFPARA_MAXSIZE_INSUFF);
    EXPECT_EQ(small.expected, 1500) << "the room that it needs";
    const Taken t = takeVideo(server.client, 2048);
    EXPECT_EQ(t.result, 1500);
    EXPECT_TRUE(t.data == bytesFor(0, 1500));
}

TEST(FrameWithResend, ResentPiecesPassAFullReceiveBufferOnlyUpToTwiceItsSize) {
    HandServer server(1);
    ASSERT_GE(server.client, 0);
    ASSERT_EQ(avClientSetRecvBufMaxSize(server.client, 4), 0);
    for (uint32_t n = 0; n < 20; ++n) {
        AVPacketHead head = server.data(OPCODE_VIDEO_DATA_RESEND, n);
        head.frmSize = 1024;
        head.payLoad = 1024;
        server.send(head, bytesFor(n, 1024));
    }
    settle(server);
    uint32_t taken = 0;
    while (takeVideo(server.client).result == 1024) ++taken;
    EXPECT_EQ(taken, 8u) << "8 KiB of resent pieces held for a buffer of 4 KiB";
}

/// Nothing leaves the buffer before the expected frame: when resent pieces of later frames have filled it,
/// the expected frame's own last piece must still be taken, or the stream waits for ever.
TEST(FrameWithResend, TheExpectedFramesLastPieceIsTakenWhenLaterFramesFillTheBuffer) {
    HandServer server(1);
    ASSERT_GE(server.client, 0);
    ASSERT_EQ(avClientSetRecvBufMaxSize(server.client, 4), 0);
    sendPiece(server, 0, 2000, {}, 0);  // its second piece is lost on the way
    for (uint32_t n = 1; n <= 8; ++n) {
        AVPacketHead head = server.data(OPCODE_VIDEO_DATA_RESEND, n);
        head.frmSize = 2000;
        head.payLoad = 1024;
        server.send(head, bytesFor(n, 2000).substr(0, 1024));
    }
    AVPacketHead last = server.data(OPCODE_VIDEO_DATA_RESEND, 0);
    last.frmSize = 2000;
    last.packNoInFrm = 1;
    last.payLoad = 2000 - 1024;
    server.send(last, bytesFor(0, 2000).substr(1024));
    settle(server);
    const Taken t = takeVideo(server.client);
    EXPECT_EQ(t.result, 2000);
    EXPECT_TRUE(t.data == bytesFor(0, 2000));
}

TEST(FrameWithResend, ReassemblesFrameInformationThatStraddlesTwoPackets) {
    HandServer server(1);
    ASSERT_GE(server.client, 0);
    const std::string info = "0123456789abcdef";
    sendPiece(server, 0, 1020, info, 1);  // the tail of the information, first
    sendPiece(server, 0, 1020, info, 0);
    const Taken t = awaitVideo(server.client);
    ASSERT_EQ(t.result, 1020);
    EXPECT_TRUE(t.data == bytesFor(0, 1020));
    EXPECT_EQ(t.info, info);
    // The client tells the server that it holds the frame, echoing the send time of its last piece.
    const auto ok = server.next(OPCODE_VIDEO_DATA_OK);
    ASSERT_TRUE(ok);
    EXPECT_EQ(headOf(*ok).frmNo, 0u);
}

TEST(FrameWithResend, AsksForWhatIsMissingAndWaitsForItRatherThanSkip) {
    HandServer server(1);
    ASSERT_GE(server.client, 0);
    sendFrame(server, 0, 500);
    sendPiece(server, 1, 2000, {}, 0);  // its second piece is lost
    sendFrame(server, 2, 500);
    const auto request = server.next(OPCODE_VIDEO_DATA_REQUEST);
    ASSERT_TRUE(request);
    ASSERT_GE(request->size(), 24u + 12u);
    uint32_t frame = 0;
    uint16_t count = 0, pos = 0;
    std::memcpy(&frame, request->data() + 24, 4);
    std::memcpy(&count, request->data() + 32, 2);
    std::memcpy(&pos, request->data() + 34, 2);
    EXPECT_EQ(frame, 1u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(pos, 1u);
    EXPECT_EQ(awaitVideo(server.client).result, 500);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(takeVideo(server.client).result, AV_ER_DATA_NOREADY);
    AVPacketHead resent = server.data(OPCODE_VIDEO_DATA_RESEND, 1);
    resent.frmSize = 2000;
    resent.packNoInFrm = 1;
    resent.payLoad = 2000 - 1024;
    server.send(resent, bytesFor(1, 2000).substr(1024));
    const Taken one = awaitVideo(server.client);
    EXPECT_EQ(one.result, 2000);
    EXPECT_TRUE(one.data == bytesFor(1, 2000));
    EXPECT_EQ(awaitVideo(server.client).index, 2u);
}

/// The server says that it no longer holds a frame. While no later frame came, the frame may not yet have
/// been sent, and is waited for; once a later one came, the frame can never come, and is reported lost.
TEST(FrameWithResend, AFrameTheServerSaysItNoLongerHoldsIsLostOnceALaterOneCame) {
    HandServer server(1);
    ASSERT_GE(server.client, 0);
    const auto lost = [&](uint32_t n) {
        AVPacketHead head = server.data(OPCODE_VIDEO_DATA_LOST, 0);
        server.send(head, std::string(reinterpret_cast<const char*>(&n), sizeof n));
        settle(server);
    };
    sendFrame(server, 0, 500);
    EXPECT_EQ(awaitVideo(server.client).result, 500);
    lost(1);  // not yet sent
    sendPiece(server, 1, 2000, {}, 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(takeVideo(server.client).result, AV_ER_DATA_NOREADY);
    sendFrame(server, 2, 500);
    lost(1);
    EXPECT_EQ(takeVideo(server.client).result, AV_ER_LOSED_THIS_FRAME);
    const Taken two = awaitVideo(server.client);
    EXPECT_EQ(two.result, 500);
    EXPECT_EQ(two.index, 2u);
}

// Audio datagrams of a hand-made server, taken as an application polls for them.
struct HandAudio : ::testing::Test {
    HandServer server{1};

    void sendAudio(uint8_t op, uint32_t n) {
        const std::string info(8, 'a');
        const std::string data = bytesFor(n, 100);
        AVPacketHead head = server.data(op, n);
        head.frmInfoSize = static_cast<uint16_t>(info.size());
        head.payLoad = static_cast<uint16_t>(data.size());
        head.frmSize = static_cast<uint32_t>(info.size() + data.size());
        server.send(head, info + data);
    }

    int32_t take(uint32_t& index, std::string& data) {
        std::vector<char> buffer(2048);
        char info[16];
        const int32_t result = avRecvAudioData(
            server.client, buffer.data(), static_cast<int32_t>(buffer.size()), info, sizeof info, &index);
        if (result > 0) data.assign(buffer.data(), static_cast<size_t>(result));
        return result;
    }

    /// Calls receive until a frame comes, as an application polls; its number.
    uint32_t await(std::string& data) {
        uint32_t index = 0;
        for (int tries = 0; tries < 400; ++tries) {
            if (take(index, data) > 0) return index;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no audio frame";
        return 0xFFFFFFFF;
    }
};

// Audio whose every frame the client acknowledges, asks for when it is missing, and never skips but on
// the server's word.
struct ReliableAudio : HandAudio {};

// Plain audio that is asked for again while later frames wait.
struct PlainAudio : HandAudio {};

// Frame 7 goes missing among the last few of a stream: no fifth arrival follows it to ask for it and too
// few frames follow it to give it up, so only the receive call can ask for it.
TEST_F(PlainAudio, AGapAtTheEndOfTheStreamIsAskedForWhileTheFramesAfterItWait) {
    ASSERT_GE(server.client, 0);
    for (const uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u}) sendAudio(OPCODE_AUDIO_DATA, n);
    std::string data;
    for (uint32_t n = 0; n < 7; ++n) ASSERT_EQ(await(data), n);
    std::optional<std::string> request;
    for (int tries = 0; tries < 100 && !request; ++tries) {
        uint32_t index = 0;
        EXPECT_EQ(take(index, data), AV_ER_DATA_NOREADY);
        request = server.next(OPCODE_AUDIO_DATA_RESEND, 10ms);
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(headOf(*request).type, 0);
    EXPECT_EQ(request->substr(24), std::string("\7\0\0\0", 4));
    sendAudio(OPCODE_AUDIO_DATA_RESEND, 7);
    EXPECT_EQ(await(data), 7u);
    EXPECT_TRUE(data == bytesFor(7, 100));
    EXPECT_EQ(await(data), 8u);
    EXPECT_EQ(await(data), 9u);
}

TEST_F(ReliableAudio, IsAcknowledgedAskedForAndSkippedOnlyWhenTheServerSaysItIsLost) {
    ASSERT_GE(server.client, 0);
    for (const uint32_t n : {0u, 1u, 3u}) {
        sendAudio(OPCODE_AUDIO_DATA_RELIABLE, n);
        const auto ok = server.next(OPCODE_AUDIO_DATA_OK);
        ASSERT_TRUE(ok) << n;
        uint32_t acknowledged = 0;
        std::memcpy(&acknowledged, ok->data() + 24, 4);
        EXPECT_EQ(acknowledged, n);
    }
    settle(server);
    EXPECT_EQ(avCheckAudioBuf(server.client), 3);
    std::string data;
    EXPECT_EQ(await(data), 0u);
    EXPECT_TRUE(data == bytesFor(0, 100));
    EXPECT_EQ(await(data), 1u);

    // Frame 2 is asked for by itself, while the application keeps asking for it.
    std::optional<std::string> request;
    for (int tries = 0; tries < 100 && !request; ++tries) {
        uint32_t index = 0;
        take(index, data);
        request = server.next(OPCODE_AUDIO_DATA_RELIABLE_RESEND, 10ms);
    }
    ASSERT_TRUE(request);
    EXPECT_EQ(headOf(*request).type, 0);
    EXPECT_EQ(request->substr(24), std::string("\2\0\0\0", 4));
    sendAudio(OPCODE_AUDIO_DATA_RELIABLE_RESEND, 2);
    EXPECT_EQ(await(data), 2u);
    EXPECT_EQ(await(data), 3u);

    // Only the server's lost notice moves the client past a frame.
    AVPacketHead lost = server.data(OPCODE_AUDIO_DATA_LOST, 0);
    lost.payLoad = 0;
    server.send(lost, std::string("\4\0\0\0", 4));
    sendAudio(OPCODE_AUDIO_DATA_RELIABLE, 5);
    EXPECT_EQ(await(data), 5u);
}

TEST_F(ReliableAudio, RepeatsItsAcknowledgementUntilTheServerAnswersIt) {
    ASSERT_GE(server.client, 0);
    sendAudio(OPCODE_AUDIO_DATA_RELIABLE, 0);
    ASSERT_TRUE(server.next(OPCODE_AUDIO_DATA_OK));
    std::string data;
    EXPECT_EQ(await(data), 0u);
    const auto repeatedWhile = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            uint32_t index = 0;
            take(index, data);
            if (server.next(OPCODE_AUDIO_DATA_OK, 10ms)) return true;
        }
        return false;
    };
    EXPECT_TRUE(repeatedWhile(1s));
    AVPacketHead answer = server.data(OPCODE_AUDIO_DATA_OK_ACK, 0);
    server.send(answer, std::string(8, '\0'));
    settle(server);
    EXPECT_FALSE(repeatedWhile(400ms));
}

/// The acknowledgement of an IO-control message as an older peer writes it: the head with the op code
/// changed and no body, in the server's version. Its tick is earlier by `earlierMs`, so that the sender
/// measures a longer round trip.
AVPacketHead ioAnswer(const HandServer& server, std::string_view message, uint32_t earlierMs = 0) {
    AVPacketHead head = headOf(message);
    head.opCode = OPCODE_AV_IOCTRL_USER_ACK;
    head.ver = server.version;
    head.payLoad = 0;
    head.nSerialNo -= earlierMs;
    return head;
}

/// However short the link looks, an unanswered message is written again only on the sender's steps of
/// 20 ms; the ticks that it stamps on each repeat tell when it wrote them.
TEST(FrameIoControl, AnUnansweredMessageIsRepeatedNoMoreOftenThanEveryStepHoweverShortTheLink) {
    HandServer server(1);
    ASSERT_GE(server.client, 0);
    auto first =
        std::async(std::launch::async, [&] { return avSendIOCtrl(server.client, 0x1000, "one", 3); });
    const auto one = server.next(OPCODE_AV_IOCTRL_USER);
    ASSERT_TRUE(one);
    server.send(ioAnswer(server, *one, 2));  // a round trip of 2 ms: the repeats become due after 2 ms
    ASSERT_EQ(first.get(), 0);

    auto second =
        std::async(std::launch::async, [&] { return avSendIOCtrl(server.client, 0x1000, "two", 3); });
    std::vector<uint32_t> ticks;
    std::optional<std::string> repeat;
    while (ticks.size() < 10) {
        repeat = server.next(OPCODE_AV_IOCTRL_USER);
        ASSERT_TRUE(repeat);
        if (headOf(*repeat).frmNo == headOf(*one).frmNo + 1) ticks.push_back(headOf(*repeat).nSerialNo);
    }
    server.send(ioAnswer(server, *repeat));
    EXPECT_EQ(second.get(), 0);
    for (size_t i = 1; i < ticks.size(); ++i)
        EXPECT_GE(ticks[i] - ticks[i - 1], 19U) << "repeat " << i << " (the tick counts whole ms)";
}

TEST(FrameIoControl, AReceiveThatFindsNothingLooksOnceMoreAfterTheTimeItWasGiven) {
    HandServer server(1);
    ASSERT_GE(server.client, 0);
    uint32_t type = 0;
    char buffer[16];
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(avRecvIOCtrl(server.client, &type, buffer, sizeof buffer, 200), AV_ER_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 240ms) << "seven looks, six waits of 40 ms between";
    EXPECT_EQ(avRecvIOCtrl(server.client, &type, buffer, sizeof buffer, 0), AV_ER_DATA_NOREADY);
}

/// Datagrams whose heads promise what does not follow, or what does not fit the frame that they name.
TEST(FrameLies, ADatagramThatLiesAboutItsContentIsDroppedAndChangesNothing) {
    HandServer server(1);
    ASSERT_GE(server.client, 0);
    struct Lie {
        const char* name;
        std::string bytes;
    };
    const auto video = [&](uint32_t n, uint32_t frmSize, uint16_t infoSize, uint16_t pos, uint16_t payLoad,
                           size_t bodySize) {
        AVPacketHead head = server.data(OPCODE_VIDEO_DATA, n);
        head.frmSize = frmSize;
        head.frmInfoSize = infoSize;
        head.packNoInFrm = pos;
        head.payLoad = payLoad;
        return datagram(head, std::string(bodySize, 'x'));
    };
    const auto audio = [&](uint32_t n, uint32_t frmSize, uint16_t infoSize, uint16_t payLoad,
                           size_t bodySize) {
        AVPacketHead head = server.data(OPCODE_AUDIO_DATA, n);
        head.frmSize = frmSize;
        head.frmInfoSize = infoSize;
        head.payLoad = payLoad;
        return datagram(head, std::string(bodySize, 'y'));
    };
    const auto control = [&](uint8_t type, uint8_t op, uint16_t payLoad, size_t bodySize) {
        AVPacketHead head = server.data(op, 1);
        head.type = type;
        head.payLoad = payLoad;
        return datagram(head, std::string(bodySize, '\xFF'));
    };
    uint32_t n = 0;
    const std::vector<std::function<Lie()>> lies = {
        [&] {
            return Lie{"shorter than its head", video(n, 100, 0, 0, 100, 0).substr(0, 20)};
        },
        [&] {
            return Lie{"a payLoad beyond the datagram", video(n, 1024, 0, 0, 1024, 10)};
        },
        [&] {
            return Lie{"a frame of 4 GiB", video(n, 0xFFFFFFFF, 0xFFFF, 0, 1024, 1024)};
        },
        [&] {
            return Lie{"a position beyond the frame", video(n, 100, 0, 7, 100, 100)};
        },
        [&] {
            return Lie{"a piece of the wrong size", video(n, 3000, 0, 0, 100, 100)};
        },
        [&] {
            return Lie{"an empty frame", video(n, 0, 0, 0, 0, 0)};
        },
        [&] {
            return Lie{"audio beyond the datagram", audio(n, 300, 8, 292, 40)};
        },
        [&] {
            return Lie{"audio whose sizes disagree", audio(n, 40, 30, 30, 40)};
        },
        [&] {
            return Lie{"audio beyond any datagram", audio(n, 2000, 0, 2000, 1280)};
        },
        [&] {
            return Lie{"an IO message without its type", control(0, OPCODE_AV_IOCTRL_USER, 2, 2)};
        },
        [&] {
            return Lie{"a reset without its record", control(0, OPCODE_AV_RESET_BUFFER, 4, 4)};
        },
        [&] {
            return Lie{"an OK answer without its record", control(1, OPCODE_VIDEO_DATA_OK_ACK, 0, 2)};
        },
        [&] {
            return Lie{"a lost notice without its record", control(1, OPCODE_VIDEO_DATA_LOST, 0, 0)};
        },
        [&] {
            return Lie{"an answer to no login", control(0, OPCODE_AV_LOGIN_RESP, 12, 3)};
        },
    };
    std::string data;
    for (const auto& make : lies) {
        const Lie lie = make();
        SCOPED_TRACE(lie.name);
        server.sendBytes(lie.bytes);
        sendFrame(server, n, 1500, "0123456789abcdef");
        const Taken t = awaitVideo(server.client);
        EXPECT_EQ(t.result, 1500);
        EXPECT_EQ(t.index, n);
        EXPECT_TRUE(t.data == bytesFor(n, 1500));
        EXPECT_EQ(t.info, "0123456789abcdef");
        ++n;
    }
    // A piece that disagrees with the pieces of its frame already held.
    sendPiece(server, n, 3000, {}, 0);
    sendPiece(server, n, 5000, {}, 1);
    sendPiece(server, n, 3000, {}, 1);
    sendPiece(server, n, 3000, {}, 2);
    const Taken t = awaitVideo(server.client);
    EXPECT_EQ(t.result, 3000);
    EXPECT_TRUE(t.data == bytesFor(n, 3000));
}

}  // namespace
