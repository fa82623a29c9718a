#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "message/ability.h"
#include "message/head.h"
#include "message/login.h"
#include "pelx/core/types.h"

namespace {

using namespace pelx::av;
using pelx::Bytes;

std::vector<uint8_t> headBytes(uint8_t type, uint8_t op, uint16_t version,
                               size_t size = sizeof(AVPacketHead)) {
    std::vector<uint8_t> bytes(size);
    bytes[0] = type;
    bytes[1] = op;
    std::memcpy(bytes.data() + 2, &version, sizeof(version));
    return bytes;
}

TEST(AvHead, AssembleClearsEverythingButTypeOpCodeAndVersion) {
    AVPacketHead head;
    std::memset(&head, 0xA5, sizeof(head));
    ASSERT_EQ(assemblePackHead(&head, OPCODE_AV_LOGIN_1, kAvHeadControl, kAvHeadVersion), &head);
    uint8_t expected[sizeof(AVPacketHead)] = {0x00, 0x20, 0x0B, 0x00};
    EXPECT_EQ(std::memcmp(&head, expected, sizeof(head)), 0);
    EXPECT_EQ(assemblePackHead(nullptr, OPCODE_AV_LOGIN, kAvHeadControl, kAvHeadVersion), nullptr);

    head.frmNo = 0x01020304;
    AVPacket_Header_Swap(&head);  // the wire order is ours
    EXPECT_EQ(head.frmNo, 0x01020304U);
}

TEST(AvHead, RouteFollowsVersionsRoleAndOpCode) {
    const HeadContext oldClient{};
    const HeadContext newClient{.peerCoreVersion = 0x03010900, .peerProtocolVersion = 23};
    const HeadContext oldServer{.server = true, .takesPacketLogins = true};
    const HeadContext frameServer{.server = true};
    struct Case {
        const char* name;
        HeadContext context;
        std::vector<uint8_t> datagram;
        HeadRoute route;
    } cases[] = {
        {"seven bytes", newClient, headBytes(0, 0, 11, 7), HeadRoute::drop},
        {"new session, new head", newClient, headBytes(9, 0, 10, 8), HeadRoute::packetEngine},
        {"new session, old head version", newClient, headBytes(1, 3, 9), HeadRoute::frameData},
        {"protocol negative while closing",
         {.peerCoreVersion = 0x04000000, .peerProtocolVersion = -22},
         headBytes(1, 3, 11),
         HeadRoute::frameData},
        {"connection on the packet protocol",
         {.packetProtocol = true},
         headBytes(7, 0, 1, 8),
         HeadRoute::packetEngine},
        {"packet answer of an old session", oldClient, headBytes(0, OPCODE_AV_LOGIN_1_RESP, 1),
         HeadRoute::packetEngine},
        {"frame answer", oldClient, headBytes(0, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY, 11),
         HeadRoute::frameControl},
        {"client data", oldClient, headBytes(1, OPCODE_VIDEO_DATA, 11), HeadRoute::frameData},
        {"client other type", oldClient, headBytes(5, 0, 11), HeadRoute::unknownType},
        {"server, login of version 9", oldServer, headBytes(0, OPCODE_AV_LOGIN, 9), HeadRoute::packetEngine},
        {"server, packet login of version 8", oldServer, headBytes(0, OPCODE_AV_LOGIN_1, 8),
         HeadRoute::frameControl},
        {"server, an answer is no login", oldServer, headBytes(0, OPCODE_AV_LOGIN_1_RESP, 11),
         HeadRoute::frameControl},
        {"frame server, packet login", frameServer, headBytes(0, OPCODE_AV_LOGIN_1, 11),
         HeadRoute::frameControl},
        {"server, data type", frameServer, headBytes(1, OPCODE_VIDEO_DATA, 11), HeadRoute::drop},
    };
    for (const Case& c : cases) {
        uint16_t version = 0xFFFF;
        EXPECT_EQ(routeDatagram(c.datagram, c.context, version), c.route) << c.name;
        if (c.datagram.size() >= kMinAvDatagram) {
            EXPECT_EQ(version, c.datagram[2]) << c.name;
        }
    }
}

TEST(AvAbility, SetsHoldTheirOpCodes) {
    st_AVAbility v1{}, current{};
    ASSERT_EQ(GetOpCodeSupportVer1(&v1), 0);
    ASSERT_EQ(GetOpCodeSupportCurrent(&current), 0);
    EXPECT_EQ(v1.nUsedSize, 4);
    EXPECT_EQ(v1.pOpCodeSupport[0], 0x000307FB);
    EXPECT_EQ(v1.pOpCodeSupport[3], 0x00030000);
    EXPECT_EQ(current.pOpCodeSupport[0], 0x001F07FB);
    EXPECT_NE(IsOpCodeSupported(&v1, OPCODE_AV_IOCTRL_USER), 0);
    EXPECT_EQ(IsOpCodeSupported(&v1, OPCODE_AV_RESET_BUFFER), 0);
    EXPECT_NE(IsOpCodeSupported(&current, OPCODE_AV_RESET_BUFFER), 0);
    EXPECT_EQ(IsOpCodeSupported(&current, OPCODE_AV_IOCTRL_EXIT), 0);

    ASSERT_EQ(AddOpCodeSupport(&v1, static_cast<AV_OP_CODE>(95)), 0);
    EXPECT_EQ(IsOpCodeSupported(&v1, static_cast<AV_OP_CODE>(95)), 1);  // bit 31 still answers positive
    EXPECT_EQ(AddOpCodeSupport(&v1, static_cast<AV_OP_CODE>(130)), -1);

    st_AVAbility two = current;
    two.nUsedSize = 2;  // words 2 and 3 are not in use
    EXPECT_EQ(IsOpCodeSupported(&two, OPCODE_AV_IOCTRL_USER), 0);
    EXPECT_EQ(AddOpCodeSupport(&two, OPCODE_AV_IOCTRL_USER), -1);

    EXPECT_EQ(GetOpCodeSupportVer1(nullptr), -1);
    EXPECT_EQ(AddOpCodeSupport(nullptr, OPCODE_AV_LOGIN), -1);
    EXPECT_EQ(IsOpCodeSupported(nullptr, OPCODE_AV_LOGIN), -1);
    EXPECT_EQ(OpCodeBigEndianExchange(&current, nullptr), -1);
}

TEST(AvAbility, APeersCountIsBoundedToTheRecord) {
    struct Case {
        int32_t count;
        int32_t read;
    } cases[] = {{4, 4}, {9, 4}, {2, 2}, {0, 0}, {-1, 0}, {INT32_MIN, 0}};
    for (const Case& c : cases) {
        st_AVAbility wire{.nUsedSize = c.count, .pOpCodeSupport = {-1, -1, -1, -1}};
        pelx::ByteReader reader(pelx::bytesOf(wire));
        const st_AVAbility ability = readAbility(reader);
        EXPECT_EQ(ability.nUsedSize, c.read) << c.count;
        for (int32_t word = 0; word < kAbilityWords; ++word) {
            EXPECT_EQ(ability.pOpCodeSupport[word], word < c.read ? -1 : 0) << c.count << " word " << word;
        }

        st_AVAbility copy{};
        ASSERT_EQ(OpCodeBigEndianExchange(&wire, &copy), 0);
        EXPECT_EQ(copy.nUsedSize, c.count);
        EXPECT_EQ(copy.pOpCodeSupport[3], c.read == 4 ? -1 : 0) << c.count;
    }
    pelx::ByteReader shortReader(Bytes{});
    EXPECT_EQ(readAbility(shortReader).nUsedSize, 0);
    EXPECT_FALSE(shortReader.ok());
}

/// A login as a client of ours builds it.
struct Login {
    alignas(AVPacketHead) uint8_t buffer[PELX_MAX_PACKET_SIZE] = {};
    size_t size = 0;

    explicit Login(LoginFields fields) { size = writeLogin(buffer, fields); }
    Bytes bytes() const { return {buffer, size}; }
    AVPacketHead& head() { return *reinterpret_cast<AVPacketHead*>(buffer); }
    uint8_t& bodyAt(size_t offset) { return buffer[sizeof(AVPacketHead) + offset]; }
};

LoginFields fields(size_t width = kLoginFieldWide) {
    LoginFields login;
    login.opCode = OPCODE_AV_LOGIN_1;
    login.serial = 77;
    login.width = width;
    login.account = "admin";
    login.secret = "888888";
    login.resend = true;
    GetOpCodeSupportCurrent(&login.ability);
    login.authType = AV_AUTH_TOKEN;
    login.twoWay = AV_CLIENT_ENABLE_TWO_WAY_STREAM;
    return login;
}

TEST(AvLogin, RoundTripsAtBothWidths) {
    for (const size_t width : {kLoginFieldWide, kLoginFieldNarrow}) {
        for (const AV_OP_CODE op : {OPCODE_AV_LOGIN, OPCODE_AV_LOGIN_1}) {
            LoginFields sent = fields(width);
            sent.opCode = op;
            Login login(sent);
            ASSERT_EQ(login.size, sizeof(AVPacketHead) + 2 * width + 32) << width;
            EXPECT_EQ(login.head().payLoad, 2 * width + 32);
            EXPECT_EQ(login.head().reserve1[0], op == OPCODE_AV_LOGIN ? 1 : 0);
            EXPECT_EQ(login.bodyAt(2 * width), 1);  // the resend row

            size_t serverWidth = width;
            LoginRequest read;
            ASSERT_EQ(readLogin(login.bytes(), LoginPath::packet, serverWidth, read), LoginRead::accepted);
            EXPECT_EQ(read.head.opCode, op);
            EXPECT_EQ(read.head.ver, kAvHeadVersion);
            EXPECT_EQ(read.head.nSerialNo, 77U);
            EXPECT_STREQ(read.account, "admin");
            EXPECT_STREQ(read.secret, "888888");
            EXPECT_TRUE(read.resend && read.hasAbility && read.reliableResend && read.audioWithVideo);
            EXPECT_EQ(std::memcmp(&read.ability, &sent.ability, sizeof(st_AVAbility)), 0);
            EXPECT_EQ(read.authType, AV_AUTH_TOKEN);
            EXPECT_EQ(read.twoWay, AV_CLIENT_ENABLE_TWO_WAY_STREAM);
        }
    }
}

TEST(AvLogin, TextsAreBoundedByTheirFields) {
    const std::string full(kLoginFieldWide, 'a');
    LoginFields sent = fields();
    sent.account = full;  // as wide as the field: sent with no terminator
    sent.secret = std::string_view(full).substr(0, kLoginFieldWide - 1);
    Login login(sent);
    ASSERT_GT(login.size, 0U);
    size_t width = kLoginFieldWide;
    LoginRequest read;
    ASSERT_EQ(readLogin(login.bytes(), LoginPath::packet, width, read), LoginRead::accepted);
    EXPECT_EQ(std::string(read.account), full.substr(0, kLoginFieldWide - 1));
    EXPECT_EQ(std::string(read.secret), full.substr(0, kLoginFieldWide - 1));

    const std::string wider(kLoginFieldWide + 1, 'a');
    sent.account = wider;
    EXPECT_EQ(Login(sent).size, 0U);
    sent.account = "admin";
    sent.secret = std::string_view(wider).substr(0, kLoginFieldNarrow + 1);
    sent.width = kLoginFieldNarrow;
    EXPECT_EQ(Login(sent).size, 0U);

    uint8_t small[sizeof(AVPacketHead) + 2 * kLoginFieldWide + 31];
    EXPECT_EQ(writeLogin(small, fields()), 0U);
}

TEST(AvLogin, VersionDecidesTheFieldsThatMustBePresent) {
    struct Case {
        const char* name;
        uint16_t version;
        LoginPath path;
        size_t cut;  ///< Bytes taken off the end of a login of narrow fields (96 body bytes).
        LoginRead result;
    } cases[] = {
        {"11 whole", 11, LoginPath::packet, 0, LoginRead::accepted},
        {"11 without the two-way row", 11, LoginPath::packet, 1, LoginRead::dropped},
        {"11 on the frame path needs no auth row", 11, LoginPath::frame, 8, LoginRead::accepted},
        {"11 on the frame path cut into its ability", 11, LoginPath::frame, 9, LoginRead::dropped},
        {"9 needs no auth row", 9, LoginPath::packet, 8, LoginRead::accepted},
        {"9 cut into its ability", 9, LoginPath::packet, 9, LoginRead::dropped},
        {"1 needs only its resend row", 1, LoginPath::frame, 28, LoginRead::accepted},
        {"1 without it", 1, LoginPath::frame, 29, LoginRead::dropped},
    };
    for (const Case& c : cases) {
        Login login(fields(kLoginFieldNarrow));
        login.head().ver = c.version;
        size_t width = kLoginFieldNarrow;
        LoginRequest read;
        EXPECT_EQ(readLogin(login.bytes().first(login.size - c.cut), c.path, width, read), c.result)
            << c.name;

        login.head().payLoad = static_cast<uint16_t>(login.head().payLoad - c.cut);  // payLoad bounds as well
        EXPECT_EQ(readLogin(login.bytes(), c.path, width, read), c.result) << c.name;
    }
}

TEST(AvLogin, AnOldLoginNarrowsTheServersFieldsUnlessDropped) {
    Login narrow(fields(kLoginFieldNarrow));
    narrow.head().ver = 2;
    size_t width = kLoginFieldWide;
    LoginRequest read;
    ASSERT_EQ(readLogin(narrow.bytes().first(narrow.size - 9), LoginPath::frame, width, read),
              LoginRead::dropped);
    EXPECT_EQ(width, kLoginFieldWide);
    ASSERT_EQ(readLogin(narrow.bytes(), LoginPath::frame, width, read), LoginRead::accepted);
    EXPECT_EQ(width, kLoginFieldNarrow);
    EXPECT_STREQ(read.account, "admin");
    EXPECT_TRUE(read.hasAbility);
    EXPECT_FALSE(read.reliableResend);
    EXPECT_EQ(read.authType, AV_AUTH_PASSWORD);  // version 2 declares none

    Login wide(fields());  // from now on read with narrow fields
    ASSERT_EQ(readLogin(wide.bytes(), LoginPath::packet, width, read), LoginRead::accepted);
    EXPECT_EQ(width, kLoginFieldNarrow);
    EXPECT_STREQ(read.account, "admin");
    EXPECT_STREQ(read.secret, "");
}

TEST(AvLogin, UnknownAuthTypeIsRefusedOnThePacketPath) {
    for (const uint8_t type : {uint8_t{3}, uint8_t{0xFF}}) {
        Login login(fields());
        login.bodyAt(2 * kLoginFieldWide + 24) = type;
        size_t width = kLoginFieldWide;
        LoginRequest read;
        EXPECT_EQ(readLogin(login.bytes(), LoginPath::packet, width, read), LoginRead::unknownAuthType);
        EXPECT_STREQ(read.account, "admin");  // enough to log and answer it
        EXPECT_EQ(readLogin(login.bytes(), LoginPath::frame, width, read), LoginRead::accepted);
        EXPECT_EQ(read.authType, AV_AUTH_PASSWORD);
    }
}

TEST(AvLogin, OnlyLoginsAreRead) {
    for (const AV_OP_CODE op : {OPCODE_AV_LOGIN_RESP, OPCODE_AV_LOGIN_1_RESP, OPCODE_AV_IOCTRL_USER}) {
        Login login(fields());
        login.head().opCode = op;
        size_t width = kLoginFieldWide;
        LoginRequest read;
        EXPECT_EQ(readLogin(login.bytes(), LoginPath::packet, width, read), LoginRead::dropped) << int{op};
    }
    Login data(fields());
    data.head().type = kAvHeadData;
    size_t width = kLoginFieldWide;
    LoginRequest read;
    EXPECT_EQ(readLogin(data.bytes(), LoginPath::packet, width, read), LoginRead::dropped);
    EXPECT_EQ(readLogin(data.bytes().first(23), LoginPath::packet, width, read), LoginRead::dropped);
}

TEST(AvLogin, AnswerCodeFollowsPathVersionAndResendByte) {
    constexpr auto none = std::nullopt;
    struct Case {
        LoginPath path;
        AV_OP_CODE op;
        uint16_t version;
        uint8_t resend;
        std::optional<AV_OP_CODE> answer;
    } cases[] = {
        {LoginPath::frame, OPCODE_AV_LOGIN, 1, 1, OPCODE_AV_LOGIN_RESP},
        {LoginPath::frame, OPCODE_AV_LOGIN, 11, 0, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY},
        {LoginPath::frame, OPCODE_AV_LOGIN_1, 11, 0, none},
        {LoginPath::packet, OPCODE_AV_LOGIN, 1, 0, OPCODE_AV_LOGIN_RESP},
        {LoginPath::packet, OPCODE_AV_LOGIN, 8, 1, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY},
        {LoginPath::packet, OPCODE_AV_LOGIN, 9, 0, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY},
        {LoginPath::packet, OPCODE_AV_LOGIN, 9, 1, none},
        {LoginPath::packet, OPCODE_AV_LOGIN, 11, 1, none},
        {LoginPath::packet, OPCODE_AV_LOGIN, 10, 0, OPCODE_AV_LOGIN_1_RESP},
        {LoginPath::packet, OPCODE_AV_LOGIN_1, 8, 0, none},
        {LoginPath::packet, OPCODE_AV_LOGIN_1, 9, 0, OPCODE_AV_LOGIN_1_RESP},
        {LoginPath::packet, OPCODE_AV_LOGIN_1, 11, 0, OPCODE_AV_LOGIN_1_RESP},
        {LoginPath::packet, OPCODE_AV_LOGIN_1_RESP, 11, 0, none},
    };
    for (const Case& c : cases) {
        AVPacketHead head{};
        assemblePackHead(&head, c.op, kAvHeadControl, c.version);
        head.reserve1[0] = c.resend;
        EXPECT_EQ(loginAnswerCode(c.path, head), c.answer)
            << int{c.op} << " version " << c.version << " resend " << int{c.resend};
    }
}

TEST(AvLogin, TwoWayByteAndClientWidthFollowThePeersVersions) {
    struct TwoWay {
        uint32_t core;
        uint32_t enable;
        uint8_t sent;
    } twoWays[] = {
        {0x03030200, AV_SERVER_ENABLE_TWO_WAY_STREAM, 2}, {0x03FFFFFF, 0, 0},
        {0x04000000, AV_SERVER_ENABLE_TWO_WAY_STREAM, 1}, {0x04010000, AV_SERVER_ENABLE_TWO_WAY_STREAM, 2},
        {0x030301FF, AV_SERVER_ENABLE_TWO_WAY_STREAM, 1}, {0x01000000, 0, 0},
    };
    for (const TwoWay& c : twoWays)
        EXPECT_EQ(answerTwoWayByte(c.core, c.enable), c.sent) << std::hex << c.core;

    EXPECT_EQ(clientLoginWidth(true, 0x010D04FF, 30), kLoginFieldNarrow);
    EXPECT_EQ(clientLoginWidth(true, 0x010D0500, 1), kLoginFieldWide);
    EXPECT_EQ(clientLoginWidth(false, 0x04000000, 8), kLoginFieldNarrow);
    EXPECT_EQ(clientLoginWidth(false, 0, 9), kLoginFieldWide);
    EXPECT_EQ(serverLoginWidth(kLoginFieldWide, 3), kLoginFieldWide);
    EXPECT_EQ(serverLoginWidth(kLoginFieldWide, 2), kLoginFieldNarrow);
    EXPECT_EQ(serverLoginWidth(kLoginFieldNarrow, 11), kLoginFieldNarrow);
}

TEST(AvLoginAnswer, BodyFollowsTheLoginsVersionAndPath) {
    struct Case {
        uint16_t loginVersion;
        AV_OP_CODE op;
        LoginPath path;
        size_t body;
    } cases[] = {
        {1, OPCODE_AV_LOGIN_RESP, LoginPath::frame, 12},
        {1, OPCODE_AV_LOGIN_RESP, LoginPath::packet, 12},
        {2, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY, LoginPath::frame, 32},
        {2, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY, LoginPath::packet, 36},
        {11, OPCODE_AV_LOGIN_1_RESP, LoginPath::packet, 36},
    };
    for (const Case& c : cases) {
        AVPacketHead login{};
        assemblePackHead(&login, OPCODE_AV_LOGIN, kAvHeadControl, c.loginVersion);
        login.frmSize = 5;
        login.reserve1[0] = 1;
        login.nSerialNo = 0x01020304;
        LoginAnswerFields fields{.opCode = c.op,
                                 .serverType = 0x0A0B0C0D,
                                 .resend = true,
                                 .path = c.path,
                                 .twoWay = AV_SERVER_ENABLE_TWO_WAY_STREAM};
        GetOpCodeSupportCurrent(&fields.ability);
        uint8_t buffer[PELX_MAX_PACKET_SIZE];
        const size_t size = writeLoginAnswer(buffer, login, fields);
        ASSERT_EQ(size, sizeof(AVPacketHead) + c.body) << c.loginVersion;
        const uint8_t* body = buffer + sizeof(AVPacketHead);
        const uint8_t rows[] = {kLoginAccepted, 0, 0, 0, 0x00, 0x01, 0x00, 0x01, 1, 0, 0, 0};
        EXPECT_EQ(std::memcmp(body, rows, sizeof(rows)), 0);

        AVPacketHead head;
        std::memcpy(&head, buffer, sizeof(head));
        EXPECT_EQ(head.opCode, c.op);
        EXPECT_EQ(head.ver, kAvHeadVersion);
        EXPECT_EQ(head.frmNo, 0x0A0B0C0DU);
        EXPECT_EQ(head.payLoad, c.body);
        EXPECT_EQ(head.frmSize, 5U);
        EXPECT_EQ(head.reserve1[0], 1);
        EXPECT_EQ(head.nSerialNo, 0x01020304U);

        LoginAnswer read;
        ASSERT_TRUE(readLoginAnswer({buffer, size}, read)) << c.loginVersion;
        EXPECT_EQ(read.result, kLoginAccepted);
        EXPECT_EQ(read.firmwareVersion, kAvFirmwareVersion);
        EXPECT_TRUE(read.resend);
        EXPECT_EQ(read.hasAbility, c.body > 12);
        EXPECT_EQ(read.ability.pOpCodeSupport[0], read.hasAbility ? 0x001F07FB : 0);
        EXPECT_EQ(read.hasTwoWay, c.op == OPCODE_AV_LOGIN_1_RESP);
        EXPECT_EQ(read.twoWay, read.hasTwoWay ? AV_SERVER_ENABLE_TWO_WAY_STREAM : 0);

        EXPECT_EQ(writeLoginAnswer({buffer, size - 1}, login, fields), 0U);
    }
}

TEST(AvLoginAnswer, ShortOrForeignAnswersAreDropped) {
    struct Case {
        const char* name;
        uint8_t type;
        AV_OP_CODE op;
        uint16_t version;
        size_t body;
        bool read;
    } cases[] = {
        {"1 whole", 0, OPCODE_AV_LOGIN_RESP, 11, 12, true},
        {"1 short", 0, OPCODE_AV_LOGIN_RESP, 11, 11, false},
        {"20 whole", 0, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY, 11, 32, true},
        {"20 without its ability", 0, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY, 11, 12, false},
        {"33 whole", 0, OPCODE_AV_LOGIN_1_RESP, 11, 36, true},
        {"33 without two-way", 0, OPCODE_AV_LOGIN_1_RESP, 11, 32, false},
        {"33 of version 9 has no two-way", 0, OPCODE_AV_LOGIN_1_RESP, 9, 32, true},
        {"a login", 0, OPCODE_AV_LOGIN_1, 11, 36, false},
        {"data type", 1, OPCODE_AV_LOGIN_1_RESP, 11, 36, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> datagram = headBytes(c.type, c.op, c.version, sizeof(AVPacketHead) + 40);
        const auto payLoad = static_cast<uint16_t>(c.body);
        std::memcpy(datagram.data() + offsetof(AVPacketHead, payLoad), &payLoad, sizeof(payLoad));
        LoginAnswer read;
        EXPECT_EQ(readLoginAnswer(datagram, read), c.read) << c.name;
        datagram.resize(sizeof(AVPacketHead) + c.body);  // and the datagram's end bounds it like payLoad
        datagram[offsetof(AVPacketHead, payLoad)] = 0xFF;
        EXPECT_EQ(readLoginAnswer(datagram, read), c.read) << c.name;
    }
}

}  // namespace
