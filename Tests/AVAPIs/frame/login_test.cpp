// Logins of older heads on the frame protocol: what the server answers to each version, byte for byte,
// and which logins of a version it checks, repeats or ignores.
#include <gmock/gmock.h>

#include <mutex>

#include "AVAPIs/frame/frame_fixture.h"
#include "pelx/global.h"

namespace {

using namespace test;
using namespace test::frame;

/// The library as a server, and the test as an older client.
struct HandClient : HandPeer {
    std::future<int32_t> server =
        std::async(std::launch::async, [this] { return startServer(session.sid, 1); });

    ~HandClient() {
        const int32_t index = server.valid() ? server.get() : -1;
        if (index >= 0) avServStop(index);
    }
};

std::string field(std::string_view text, size_t width) {
    std::string bytes(text);
    bytes.resize(width, '\0');
    return bytes;
}

/// A login as a client of head version `ver` sends it, with odd values where the answer copies the head.
AVPacketHead loginHead(uint16_t ver, uint32_t serial, size_t bodySize) {
    AVPacketHead head{};
    head.type = 0;
    head.opCode = OPCODE_AV_LOGIN;
    head.ver = ver;
    head.frmSize = 0x01020304;
    head.packNoInFrm = 0x0506;
    head.frmInfoSize = 0x0708;
    head.payLoad = static_cast<uint16_t>(bodySize);
    head.reserve1[0] = 1;  // resend
    head.reserve1[1] = 9;
    head.nSerialNo = serial;
    return head;
}

std::string loginBody(uint16_t ver, std::string_view secret) {
    const size_t width = ver < 3 ? 16 : 257;  // older logins have narrow fields
    std::string body = field("admin", width) + field(secret, width) + std::string("\1\0\0\0", 4);
    if (ver >= 2) body += std::string(20, '\0');
    return body;
}

/// Logs in as a client of version 8 with the right password: the server's AV index, or -1.
int32_t logIn(HandClient& peer) {
    const std::string body = loginBody(8, "secret");
    if (!peer.ask(loginHead(8, 1, body.size()), body, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY)) return -1;
    return peer.server.get();
}

/// The answer, as an older client reads it.
std::string expectedAnswer(const AVPacketHead& login, uint8_t result) {
    AVPacketHead head = login;
    head.opCode = login.ver < 2 ? OPCODE_AV_LOGIN_RESP : OPCODE_AV_LOGIN_RESP_SERVER_ABILITY;
    head.ver = kCurrentVersion;
    head.frmNo = kServerType;
    head.payLoad = login.ver < 2 ? 12 : 32;
    std::string body = std::string(1, static_cast<char>(result)) + std::string("\0\0\0\0\1\0\1\1\0\0\0", 11);
    if (login.ver >= 2) {
        const uint32_t ability[5] = {4, 0x001F07FB, 0, 0, 0x00030000};
        body.append(reinterpret_cast<const char*>(ability), sizeof ability);
    }
    return datagram(head, body);
}

TEST(FrameLogin, EachOlderVersionIsAnsweredInItsOwnFormByteForByte) {
    for (const uint16_t ver : {1, 2, 3, 4}) {
        SCOPED_TRACE(ver);
        HandClient peer;
        const std::string body = loginBody(ver, "secret");
        const AVPacketHead head = loginHead(ver, 0x0A0B0C0D, body.size());
        const auto answer =
            peer.ask(head, body, ver < 2 ? OPCODE_AV_LOGIN_RESP : OPCODE_AV_LOGIN_RESP_SERVER_ABILITY);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, expectedAnswer(head, 0));
        const int32_t server = peer.server.get();
        ASSERT_GE(server, 0);
        st_AvStatus status{};
        EXPECT_EQ(avStatusCheck(server, &status), AV_ER_NOT_SUPPORTED)
            << "the connection speaks the frame protocol";
        avServStop(server);
    }
}

TEST(FrameLogin, FromVersionFourTheSerialDecidesWhichLoginIsAnswered) {
    HandClient peer;
    const std::string wrong = loginBody(4, "guess");
    const std::string right = loginBody(4, "secret");
    const AVPacketHead first = loginHead(4, 7, wrong.size());
    const auto refused = peer.ask(first, wrong, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, expectedAnswer(first, 3));
    // The same serial is answered as before, whatever it carries now.
    peer.send(first, right);
    const auto repeated = peer.next(OPCODE_AV_LOGIN_RESP_SERVER_ABILITY);
    ASSERT_TRUE(repeated);
    EXPECT_EQ(*repeated, expectedAnswer(first, 3));
    // A refused client starts again with a new serial and the right password.
    const AVPacketHead second = loginHead(4, 8, right.size());
    peer.send(second, right);
    const auto accepted = peer.next(OPCODE_AV_LOGIN_RESP_SERVER_ABILITY);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(*accepted, expectedAnswer(second, 0));
    // Once accepted, a login of another serial goes unanswered.
    peer.send(loginHead(4, 9, right.size()), right);
    EXPECT_FALSE(peer.next(OPCODE_AV_LOGIN_RESP_SERVER_ABILITY, 500ms));
}

// Some clients send every login under serial 0; the first accepted one still settles the connection.
TEST(FrameLogin, ALoginAcceptedUnderSerialZeroIsNotCheckedAgainByALaterOne) {
    HandClient peer;
    const std::string right = loginBody(8, "secret");
    const std::string wrong = loginBody(8, "guess");
    const AVPacketHead first = loginHead(8, 0, right.size());
    const auto resultOf = [](const std::optional<std::string>& answer) {
        return answer && answer->size() > sizeof(AVPacketHead)
                   ? static_cast<int>((*answer)[sizeof(AVPacketHead)])
                   : -1;
    };
    ASSERT_EQ(resultOf(peer.ask(first, right, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY)), 0);
    const int32_t server = peer.server.get();
    ASSERT_GE(server, 0);

    peer.send(loginHead(8, 8, wrong.size()), wrong);
    EXPECT_FALSE(peer.next(OPCODE_AV_LOGIN_RESP_SERVER_ABILITY, 500ms)) << "another login is not answered";
    peer.send(first, wrong);
    EXPECT_EQ(resultOf(peer.next(OPCODE_AV_LOGIN_RESP_SERVER_ABILITY)), 0) << "the same login, its answer";
    AVPacketHead io{};
    io.opCode = OPCODE_AV_IOCTRL_USER;
    io.ver = 8;
    io.frmNo = 1;
    io.payLoad = 8;
    peer.send(io, std::string("\0\1\0\0data", 8));
    EXPECT_TRUE(peer.next(OPCODE_AV_IOCTRL_USER_ACK)) << "the connection still takes IO messages";
    avServStop(server);
}

TEST(FrameLogin, NothingButALoginCountsBeforeOneIsAccepted) {
    HandClient peer;
    AVPacketHead io{};
    io.opCode = OPCODE_AV_IOCTRL_USER;
    io.ver = 8;
    io.frmNo = 1;
    io.payLoad = 8;
    const std::string body = loginBody(8, "secret");
    const AVPacketHead wrong = loginHead(8, 1, body.size());
    ASSERT_TRUE(peer.ask(wrong, loginBody(8, "guess"), OPCODE_AV_LOGIN_RESP_SERVER_ABILITY));
    peer.send(io, std::string("\0\1\0\0data", 8));
    EXPECT_FALSE(peer.next(OPCODE_AV_IOCTRL_USER_ACK, 500ms)) << "an IO message before a login is accepted";
    ASSERT_TRUE(peer.ask(loginHead(8, 2, body.size()), body, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY));
    peer.send(io, std::string("\0\1\0\0data", 8));
    EXPECT_TRUE(peer.next(OPCODE_AV_IOCTRL_USER_ACK)) << "the same message after it";
}

/// The frame protocol's login writes its own lines, not those of the packet protocol's.
TEST(FrameLogin, IsLoggedInTheFrameProtocolsOwnWords) {
    static std::mutex guard;
    static std::vector<std::string> lines;
    QOVA_Set_Log_Callback([](const char*, logLevel_t, const char* line) {
        const std::lock_guard lock(guard);
        if (std::strstr(line, "OPCODE_AV_LOGIN") != nullptr) lines.emplace_back(line);
    });
    {
        HandClient peer;
        const std::string body = loginBody(8, "secret");
        ASSERT_TRUE(peer.ask(loginHead(8, 5, body.size()), body, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY));
    }
    QOVA_Set_Log_Callback(nullptr);
    const std::lock_guard lock(guard);
    EXPECT_THAT(lines, testing::Contains(testing::HasSubstr("OPCODE_AV_LOGIN [5], av_server RESEND[1]")));
    EXPECT_THAT(lines, testing::Contains(testing::ContainsRegex("OPCODE_AV_LOGIN, SID=[0-9]+ ChID=3 resp")));
    EXPECT_THAT(lines, testing::Not(testing::Contains(testing::ContainsRegex("SID.*av_server RESEND"))));
    EXPECT_THAT(lines, testing::Not(testing::Contains(testing::ContainsRegex("SID=[0-9]+, ChID="))));
}

/// A peer that numbers its IO-control messages from 0: each one is taken once, repeats only answered.
TEST(FrameIoControl, AServerTakesAPeersFirstMessageNumberedZero) {
    HandClient peer;
    const int32_t server = logIn(peer);
    ASSERT_GE(server, 0);
    const auto message = [](uint32_t frmNo) {
        AVPacketHead io{};
        io.opCode = OPCODE_AV_IOCTRL_USER;
        io.ver = 8;
        io.frmNo = frmNo;
        io.payLoad = 8;
        return io;
    };
    const auto text = [](uint32_t frmNo) { return std::string("\0\x10\0\0msg", 7) + std::to_string(frmNo); };
    for (const uint32_t frmNo : {0U, 0U, 1U, 0U, 1U, 2U}) {  // each sent until acknowledged; repeats too
        ASSERT_TRUE(peer.ask(message(frmNo), text(frmNo), OPCODE_AV_IOCTRL_USER_ACK)) << frmNo;
    }
    for (const uint32_t frmNo : {0U, 1U, 2U}) {
        uint32_t type = 0;
        char buffer[16];
        const int32_t size = avRecvIOCtrl(server, &type, buffer, sizeof buffer, 1000);
        ASSERT_EQ(size, 4) << frmNo;
        EXPECT_EQ(type, 0x1000U);
        EXPECT_EQ(std::string(buffer, 4), "msg" + std::to_string(frmNo));
    }
    uint32_t type = 0;
    char buffer[16];
    EXPECT_EQ(avRecvIOCtrl(server, &type, buffer, sizeof buffer, 0), AV_ER_DATA_NOREADY) << "none twice";
    avServStop(server);
}

/// A request names positions of a frame that the server keeps: it resends those it holds, says lost for
/// a frame it no longer holds, and passes over positions beyond the last that it holds.
TEST(FrameResendRequest, TheServerResendsWhatItHoldsAndSaysLostForWhatItDoesNot) {
    HandClient peer;
    const int32_t server = logIn(peer);
    ASSERT_GE(server, 0);
    const std::string frame(6 * 1024, 'v');
    ASSERT_EQ(avSendFrameData(server, frame.data(), 6 * 1024, nullptr, 0), 0);
    const auto request = [](uint32_t frmNo, std::vector<uint16_t> positions) {
        AVPacketHead head{};
        head.opCode = OPCODE_VIDEO_DATA_REQUEST;
        head.ver = 8;
        std::string record(10 + 2 * positions.size(), '\0');
        const auto count = static_cast<uint16_t>(positions.size());
        std::memcpy(record.data(), &frmNo, 4);
        std::memcpy(record.data() + 8, &count, 2);
        std::memcpy(record.data() + 10, positions.data(), 2 * positions.size());
        return datagram(head, record);
    };
    // A piece is resent once a round trip has passed since its last sending: ask until it is.
    std::optional<std::string> resent;
    for (int tries = 0; tries < 20 && !resent; ++tries) {
        peer.sendBytes(request(0, {3, 7}));
        resent = peer.next(OPCODE_VIDEO_DATA_RESEND, 100ms);
    }
    ASSERT_TRUE(resent);
    EXPECT_EQ(headOf(*resent).packNoInFrm, 3);
    EXPECT_EQ(resent->substr(24), frame.substr(3 * 1024, 1024));
    EXPECT_FALSE(peer.next(OPCODE_VIDEO_DATA_LOST, 300ms)) << "position 7 lies past the last held";

    peer.sendBytes(request(9, {0}));
    const auto lost = peer.next(OPCODE_VIDEO_DATA_LOST);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->size(), 28u);
    EXPECT_EQ(lost->substr(24), std::string("\x09\0\0\0", 4));
    avServStop(server);
}

/// After its login a client lies in the heads of what it sends: each lie is dropped, and the server goes
/// on answering what is sound.
TEST(FrameLies, TheServerDropsAClientsLyingHeads) {
    HandClient peer;
    const int32_t server = logIn(peer);
    ASSERT_GE(server, 0);
    const std::string frame(3000, 'v');
    ASSERT_EQ(avSendFrameData(server, frame.data(), 3000, nullptr, 0), 0);
    const auto control = [](uint8_t op, uint16_t payLoad, std::string_view bodyBytes) {
        AVPacketHead head{};
        head.opCode = op;
        head.ver = 8;
        head.payLoad = payLoad;
        return datagram(head, bodyBytes);
    };
    const auto request = [](uint16_t count, size_t positions) {
        std::string bytes(10 + 2 * positions, '\0');
        std::memcpy(bytes.data() + 8, &count, 2);
        return bytes;
    };
    const std::string lies[] = {
        control(OPCODE_VIDEO_DATA_REQUEST, 0, request(600, 3)),    // more positions than it carries
        control(OPCODE_VIDEO_DATA_REQUEST, 0, request(700, 635)),  // more than fit any datagram
        control(OPCODE_VIDEO_DATA_REQUEST, 0, std::string(6, '\0')),
        control(OPCODE_VIDEO_DATA_OK, 0, std::string(4, '\0')),
        control(OPCODE_AV_RESET_BUFFER_ACK, 20, std::string(8, '\0')),
        control(OPCODE_AV_IOCTRL_INNER, 2, std::string(2, '\0')),
        control(OPCODE_AUDIO_DATA_RESEND, 1024, std::string(8, '\0')),
        control(OPCODE_AUDIO_DATA_OK, 0, std::string(3, '\0')),
        control(OPCODE_AV_IOCTRL_USER, 3, std::string(3, '\0')),
        control(OPCODE_AV_LOGIN, 600, std::string(40, '\0')),
        std::string(23, '\0'),
    };
    for (const std::string& lie : lies) peer.sendBytes(lie);
    // Still served: the frame is held for resend and asked for whole.
    const std::string whole = control(OPCODE_VIDEO_DATA_REQUEST, 0, std::string(12, '\0'));
    std::optional<std::string> resent;
    // A resend waits out a round trip since the piece's last sending, so the request is repeated.
    for (int tries = 0; tries < 20 && !resent; ++tries) {
        peer.sendBytes(whole);
        resent = peer.next(OPCODE_VIDEO_DATA_RESEND, 100ms);
    }
    EXPECT_TRUE(resent);
    avServStop(server);
}

}  // namespace
