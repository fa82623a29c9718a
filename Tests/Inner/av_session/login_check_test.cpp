/*
 * Hands login datagrams to _avProcessLoginPacket on a server connection and checks the answer, the
 * state left behind and how often the application was asked. The application's callbacks are free
 * functions over the global gApp, which the fixture fills anew for each test. A verdict stays on
 * the connection: a repeated serial gets the stored answer, so a test that wants a fresh check
 * there clears m_bCli_avLogin and bLoginSerialChecked first. Answers appear on the test channel,
 * or in the queue m_pSBlockFIFOStaticticLoginAck once a packet-protocol connection is connected.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "Inner/av_session/connection_fixture.h"
#include "congestion/link_estimates.h"
#include "fifo/packet_fifo.h"
#include "pelx/crypto.h"
#include "session/login_check.h"

namespace {

using namespace pelx::av;
using namespace test;

/// What the application's callbacks of the server know, and how often they were asked.
struct Application {
    std::map<std::string, std::string> passwords;
    std::map<std::string, std::string> tokens;
    // Returned even though the secret was found and copied. The case with 1 here expects a
    // refusal, so only 0 from a lookup counts as an answer.
    int32_t lookupResult = 0;
    int32_t legacyResult = 1;
    bool overwrite = false;  ///< The lookup fills its whole buffer.
    // Counts lookups and legacy checks together. An unchanged count after a login shows that its
    // answer came from the stored verdict.
    int calls = 0;
};
// Global because the callbacks are plain function pointers without a context argument.
Application gApp;

// An unknown name gives -1 and leaves the buffer untouched. With overwrite set the name is not
// even looked at.
int32_t lookUp(const std::map<std::string, std::string>& secrets, const char* name, char* out,
               uint32_t size) {
    ++gApp.calls;
    if (gApp.overwrite) {
        // Leaves no terminating zero anywhere in the buffer, so a reader that takes it for a text
        // would run past its end.
        std::memset(out, 'x', size);
        return 0;
    }
    const auto found = secrets.find(name);
    if (found == secrets.end()) return -1;
    std::snprintf(out, size, "%s", found->second.c_str());
    return gApp.lookupResult;
}
int32_t passwordOf(const char* account, char* out, uint32_t size) {
    return lookUp(gApp.passwords, account, out, size);
}
int32_t tokenOf(const char* identity, char* out, uint32_t size) {
    return lookUp(gApp.tokens, identity, out, size);
}
int32_t legacyCheck(const char*, const char*) {
    ++gApp.calls;
    return gApp.legacyResult;
}

// All 32 bytes, built with an explicit length so that zero bytes inside the digest stay in the
// string.
std::string wholeDigestOf(const std::string& token) {
    uint8_t digest[32];
    EXPECT_EQ(QOVA3rdSHA256(token.data(), static_cast<uint32_t>(token.size()), digest, sizeof(digest)), 0);
    return {reinterpret_cast<const char*>(digest), sizeof(digest)};
}

/// As a client of any version sends it: a text, which ends at the digest's first zero byte.
std::string digestOf(const std::string& token) {
    const std::string whole = wholeDigestOf(token);
    // With a zero at byte 5 this keeps 5 bytes. Without one, find gives npos and substr keeps all
    // 32.
    return whole.substr(0, whole.find('\0'));
}

/// A token whose digest has its first zero byte at `at`.
std::string tokenWithZeroAt(size_t at) {
    // Tries tk0, tk1 and so on, and finds the same token on each run. About one digest in 256
    // begins with a zero byte, so a few hundred tries are usual. The position must lie inside the
    // 32 bytes, or the loop does not end.
    for (int i = 0;; ++i) {
        const std::string token = "tk" + std::to_string(i);
        if (wholeDigestOf(token).find('\0') == at) return token;
    }
}

// The defaults make a login that the fixture's application accepts, so a test names just what
// differs. Designated initializers must follow the order of declaration: moving a field here
// breaks the tests that name several.
struct Login {
    uint32_t serial = 7;
    std::string account = "admin";
    std::string secret = "right";
    AV_OP_CODE opCode = OPCODE_AV_LOGIN;
    bool resend = false;
    uint8_t authType = AV_AUTH_PASSWORD;
    uint8_t twoWay = AV_CLIENT_ENABLE_TWO_WAY_STREAM;
    uint16_t version = kAvHeadVersion;
    size_t cut = 0;  ///< Bytes missing from the end.
};

// Builds the packet with the library's own writer, so a test works on the layout that a client
// sends.
std::string datagramOf(const Login& login) {
    LoginFields fields;
    fields.opCode = login.opCode;
    fields.serial = login.serial;
    fields.account = login.account;
    fields.secret = login.secret;
    fields.resend = login.resend;
    GetOpCodeSupportCurrent(&fields.ability);
    fields.authType = static_cast<AvAuthType>(login.authType);
    fields.twoWay = login.twoWay;
    uint8_t bytes[PELX_MAX_PACKET_SIZE];
    const size_t size = writeLogin(bytes, fields);
    EXPECT_GT(size, 0U);
    // The version is patched into bytes 2 and 3 of the finished head to play older clients;
    // everything else stays as the writer laid it out. A cut of 1 then drops the last byte without
    // changing any length field inside.
    std::memcpy(bytes + 2, &login.version, sizeof(login.version));
    return std::string(reinterpret_cast<const char*>(bytes), size - login.cut);
}

// A server connection in simple security mode, with one known account, one known token and all
// three application checks in place.
class LoginCheck : public testing::Test {
protected:
    LoginCheck() {
        // Must come first: gApp outlives the tests, and the counts and secrets of the previous one
        // would leak into this one.
        gApp = {};
        gApp.passwords["admin"] = "right";
        gApp.tokens["viewer"] = "token-123";
        AVConn& conn = *server_.conn;
        conn.securityMode = AV_SECURITY_SIMPLE;
        conn.serverAuthFn = IVemroAuthCallBackFn;
        conn.serverPasswordAuthFn = IVemroPasswordAuthCallBackFn;
        conn.serverTokenAuthFn = IVemroTokenAuthCallBackFn;
        // Set so that the outcome is visible: a client without resend has to bring it down to 0,
        // one with resend leaves it at 1.
        conn.avInfo.bResend = 1;
        // An arbitrary mark that must come back as the frmNo of the answer's head.
        conn.avInfo.m_nServType = 0x1234;
        conn.enable_two_way_stream = AV_SERVER_ENABLE_TWO_WAY_STREAM;
    }
    ~LoginCheck() override {
        // The queue was put there by the test, the account name by the login check. The
        // destructor's body runs before the members go, so the connection is still there.
        qova_packet_FifoRelease(server_.conn->avInfo.m_pSBlockFIFOStaticticLoginAck);
        qova_platform_free(server_.conn->account_or_identity);
    }

    AVConn& conn() { return *server_.conn; }

    /// The login handled as the packet engine hands it on; what it answered, if anything.
    std::optional<LoginAnswer> process(const Login& login) {
        const std::string bytes = datagramOf(login);
        // The opcode is passed beside the bytes and is the same one that datagramOf wrote into
        // them.
        const int32_t result = _avProcessLoginPacket(&conn(), reinterpret_cast<const uint8_t*>(bytes.data()),
                                                     static_cast<int32_t>(bytes.size()), login.opCode);
        // Takes the answers off the channel, so the next call sees its own answer alone.
        const std::vector<std::string> written = server_.channel.takeWritten();
        if (written.empty()) {
            // Silence must not be reported as a sent answer: a positive result is the number of
            // bytes written, which the check further down compares with the datagram's size.
            EXPECT_LT(result, 1);
            return std::nullopt;
        }
        EXPECT_EQ(written.size(), 1U);
        EXPECT_EQ(result, static_cast<int32_t>(written[0].size()));
        LoginAnswer answer;
        EXPECT_TRUE(readLoginAnswer(pelx::bytesAt(written[0].data(), written[0].size()), answer));
        return answer;
    }

    // For tests that expect an answer. Silence fails the test and yields 0xFF, so the caller's
    // comparison fails too instead of reading an empty optional.
    uint8_t resultOf(const Login& login) {
        const auto answer = process(login);
        EXPECT_TRUE(answer.has_value());
        return answer ? answer->result : 0xFF;
    }

    // The order of these members matters: the lookups name the connection, and the scope names the
    // lookups. They are destroyed in reverse, so the scope ends while both still exist.
    AvConnectionOnSession server_{1};
    ServerLookups lookups_{&server_.conn->avInterface.av, legacyCheck, passwordOf, tokenOf};
    ServerLookupsScope known_{lookups_};
};

TEST_F(LoginCheck, AcceptedPasswordLoginIsAnsweredOnThePacketProtocolWithTheServersState) {
    const auto answer = process({});
    ASSERT_TRUE(answer);
    // The same opcode under head version 3 is answered with OPCODE_AV_LOGIN_RESP_SERVER_ABILITY,
    // so the head's version and not the opcode alone picks the protocol.
    EXPECT_EQ(answer->head.opCode, OPCODE_AV_LOGIN_1_RESP);
    EXPECT_EQ(answer->head.frmNo, 0x1234U);
    EXPECT_EQ(answer->head.nSerialNo, 7U);
    EXPECT_EQ(answer->head.payLoad, 36);
    EXPECT_EQ(answer->result, kLoginAccepted);
    EXPECT_EQ(answer->firmwareVersion, kAvFirmwareVersion);
    EXPECT_FALSE(answer->resend);  // the client does not resend, so neither does the server
    EXPECT_EQ(std::memcmp(&answer->ability, &conn().avInfo.m_opMyAbility, sizeof(st_AVAbility)), 0);
    ASSERT_TRUE(answer->hasTwoWay);
    EXPECT_EQ(answer->twoWay, AV_SERVER_ENABLE_TWO_WAY_STREAM);

    EXPECT_EQ(conn().avInfo.m_bCli_avLogin, 1);
    EXPECT_EQ(conn().avInfo.m_bNewAVAPIProtocol, 1U);
    // Was 1 from the fixture; the login without resend turned it off.
    EXPECT_EQ(conn().avInfo.bResend, 0);
    EXPECT_EQ(conn().remote_enable_two_way_stream, AV_CLIENT_ENABLE_TWO_WAY_STREAM);
    EXPECT_EQ(conn().auth_type, AV_AUTH_PASSWORD);
    ASSERT_NE(conn().account_or_identity, nullptr);
    EXPECT_STREQ(conn().account_or_identity, "admin");
}

TEST_F(LoginCheck, TheFirstSerialSettlesTheLoginAndARepeatIsAnsweredWithoutAskingAgain) {
    ASSERT_EQ(resultOf({.serial = 7}), kLoginAccepted);
    EXPECT_EQ(gApp.calls, 1);
    EXPECT_FALSE(process({.serial = 8, .secret = "wrong"}));  // another login changes nothing
    // Everything but the serial differs from the accepted login. It is still accepted, and neither
    // the auth type nor the two-way setting is taken over from it.
    Login repeat{.serial = 7, .secret = "wrong", .authType = AV_AUTH_TOKEN, .twoWay = 0};
    EXPECT_EQ(resultOf(repeat), kLoginAccepted);
    EXPECT_EQ(gApp.calls, 1);
    EXPECT_EQ(conn().auth_type, AV_AUTH_PASSWORD);
    EXPECT_EQ(conn().remote_enable_two_way_stream, AV_CLIENT_ENABLE_TWO_WAY_STREAM);
}

// Zero is a real serial here, so whether a login was checked has to be kept in a flag of its own.
// Were 0 read as "none yet", the login with serial 8 would be checked and refused instead of
// ignored.
TEST_F(LoginCheck, SerialZeroSettlesTheLoginAsAnyOtherSerial) {
    ASSERT_EQ(resultOf({.serial = 0}), kLoginAccepted);
    EXPECT_FALSE(process({.serial = 8, .secret = "wrong", .twoWay = 0}));
    EXPECT_EQ(resultOf({.serial = 0, .secret = "wrong"}), kLoginAccepted);
    EXPECT_EQ(gApp.calls, 1);
    EXPECT_EQ(conn().avInfo.m_bNewAVAPIProtocol, 1U);
    EXPECT_EQ(conn().remote_enable_two_way_stream, AV_CLIENT_ENABLE_TWO_WAY_STREAM);
}

// A refusal binds just its own serial. Serial 7 stays refused even with the right password and
// without a second lookup, while serial 9 is checked afresh.
TEST_F(LoginCheck, ARefusedClientMayComeAgainWithANewLoginAndTheRightPassword) {
    EXPECT_EQ(resultOf({.serial = 7, .secret = "wrong"}), kLoginRefused);
    EXPECT_EQ(resultOf({.serial = 7, .secret = "right"}), kLoginRefused);  // the same login, its answer
    EXPECT_EQ(gApp.calls, 1);
    EXPECT_EQ(conn().avInfo.m_bNewAVAPIProtocol, 0U);
    EXPECT_EQ(resultOf({.serial = 9}), kLoginAccepted);
    EXPECT_EQ(conn().avInfo.m_bNewAVAPIProtocol, 1U);
}

// With no serial to tell a repeat from a new try, each refused login costs a lookup: two refusals
// and the accepted login make 3 calls. After that even a wrong password is answered as accepted,
// and the count stays at 3.
TEST_F(LoginCheck, OldHeadsWithoutSerialAreCheckedEachTimeUntilOneIsAccepted) {
    EXPECT_EQ(resultOf({.secret = "wrong", .version = 3}), kLoginRefused);
    EXPECT_EQ(resultOf({.secret = "wrong", .version = 3}), kLoginRefused);
    EXPECT_EQ(gApp.calls, 2);
    const auto answer = process({.version = 3});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head.opCode, OPCODE_AV_LOGIN_RESP_SERVER_ABILITY);  // no packet protocol for them
    EXPECT_EQ(answer->result, kLoginAccepted);
    EXPECT_EQ(conn().avInfo.m_bNewAVAPIProtocol, 0U);
    EXPECT_EQ(resultOf({.secret = "wrong", .version = 3}), kLoginAccepted);
    EXPECT_EQ(gApp.calls, 3);
}

// A peer that changes its head after an old login was accepted gets no second check: the answer to the new
// login would name the packet protocol to a connection that stays on the frame protocol.
TEST_F(LoginCheck, ALoginUnderASerialChangesNothingThatAnAcceptedOldLoginSettled) {
    ASSERT_EQ(resultOf({.twoWay = 0, .version = 3}), kLoginAccepted);
    // Silence and not a refusal, for the wrong password and for the right one alike.
    EXPECT_FALSE(process({.serial = 8, .secret = "wrong"}));
    EXPECT_FALSE(process({.serial = 9}));
    EXPECT_EQ(gApp.calls, 1);
    EXPECT_EQ(conn().avInfo.m_bCli_avLogin, 1);
    EXPECT_EQ(conn().avInfo.m_bNewAVAPIProtocol, 0U);
    EXPECT_EQ(conn().remote_enable_two_way_stream, 0);
}

TEST_F(LoginCheck, PlainLoginsAreRefusedForEveryWeakOrForeignCredential) {
    struct Case {
        const char* what;
        Login login;
        Application app;
        int32_t acceptEmpty;
        uint8_t expected;
    };
    // Each variant starts from the fixture's application and changes one thing, so a case's result
    // can be put down to that change.
    Application usual = gApp;
    Application empty = usual;
    empty.passwords["admin"] = "";
    Application answersOne = usual;
    answersOne.lookupResult = 1;
    Application overwrites = usual;
    overwrites.overwrite = true;
    Application zeroFirst = usual;
    zeroFirst.tokens["viewer"] = tokenWithZeroAt(0);
    Application zeroLater = usual;
    zeroLater.tokens["viewer"] = tokenWithZeroAt(5);
    // A token travels as its digest, which a client may cut at the first zero byte. With the zero
    // at byte 5, those 5 bytes are accepted, but the same 5 followed by a zero and an x are not:
    // whatever follows the zero has to match too. With the zero at byte 0 the cut digest is empty
    // and would prove nothing, so just the whole 32 bytes are accepted.
    const Case cases[] = {
        {"wrong password", {.secret = "wrong"}, usual, 0, kLoginRefused},
        {"unknown account", {.account = "nobody"}, usual, 0, kLoginRefused},
        {"lookup answers 1", {}, answersOne, 0, kLoginRefused},
        {"lookup overwrites its buffer", {.secret = std::string(256, 'x')}, overwrites, 0, kLoginRefused},
        {"empty password", {.secret = ""}, empty, 0, kLoginRefused},
        {"empty password, allowed", {.secret = ""}, empty, 1, kLoginAccepted},
        {"unknown auth type", {.authType = 7}, usual, 0, kLoginRefused},
        {"cloud login off its platform", {.authType = AV_AUTH_ORVILA}, usual, 0, kLoginRefused},
        {"token in the clear",
         {.account = "viewer", .secret = "token-123", .authType = AV_AUTH_TOKEN},
         usual,
         0,
         kLoginRefused},
        {"token digest",
         {.account = "viewer", .secret = digestOf("token-123"), .authType = AV_AUTH_TOKEN},
         usual,
         0,
         kLoginAccepted},
        {"empty field for a token whose digest begins with a zero byte",
         {.account = "viewer", .secret = "", .authType = AV_AUTH_TOKEN},
         zeroFirst,
         0,
         kLoginRefused},
        {"whole digest that begins with a zero byte",
         {.account = "viewer",
          .secret = wholeDigestOf(zeroFirst.tokens["viewer"]),
          .authType = AV_AUTH_TOKEN},
         zeroFirst,
         0,
         kLoginAccepted},
        {"digest with a zero byte inside, up to it",
         {.account = "viewer", .secret = digestOf(zeroLater.tokens["viewer"]), .authType = AV_AUTH_TOKEN},
         zeroLater,
         0,
         kLoginAccepted},
        {"digest with a zero byte inside, other bytes after it",
         {.account = "viewer",
          .secret = digestOf(zeroLater.tokens["viewer"]) + std::string(1, '\0') + "x",
          .authType = AV_AUTH_TOKEN},
         zeroLater,
         0,
         kLoginRefused},
    };
    // Counts up to 101, 102 and so on, so that no case is taken for a repeat of the one before.
    uint32_t serial = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gApp = c.app;
        conn().accept_empty_password = c.acceptEmpty;
        // Both marks must go: an accepted login would otherwise settle the cases after it,
        // whatever their serial.
        conn().avInfo.m_bCli_avLogin = 0;
        conn().avInfo.bLoginSerialChecked = false;
        Login login = c.login;
        login.serial = ++serial;
        EXPECT_EQ(resultOf(login), c.expected);
        EXPECT_EQ(conn().avInfo.m_bNewAVAPIProtocol, c.expected == kLoginAccepted ? 1U : 0U);
        // Cleared by hand because a refusal does not reset it: after an accepted case, the next
        // refused one would still read 1.
        conn().avInfo.m_bNewAVAPIProtocol = 0;
    }
}

// The secret is wrong throughout, so an accepted login shows that no password was compared. Legacy
// mode asks the application once and refuses on -1 as on 0; the DTLS and automatic modes accept
// without asking.
TEST_F(LoginCheck, LegacyAndDtlsModesDecideWithoutTheLookups) {
    struct Case {
        AvSecurityMode mode;
        int32_t legacyResult;
        uint8_t expected;
    };
    const Case cases[] = {{AV_SECURITY_LEGACY, 1, kLoginAccepted},
                          {AV_SECURITY_LEGACY, 0, kLoginRefused},
                          {AV_SECURITY_LEGACY, -1, kLoginRefused},
                          {AV_SECURITY_DTLS, 0, kLoginAccepted},
                          {AV_SECURITY_AUTO, 0, kLoginAccepted}};
    uint32_t serial = 10;
    for (const Case& c : cases) {
        // Tells the cases apart in a failure message by one number made of the mode and the legacy
        // result.
        SCOPED_TRACE(c.mode * 10 + c.legacyResult);
        conn().securityMode = c.mode;
        gApp.legacyResult = c.legacyResult;
        gApp.calls = 0;
        conn().avInfo.m_bCli_avLogin = 0;
        conn().avInfo.bLoginSerialChecked = false;
        EXPECT_EQ(resultOf({.serial = ++serial, .secret = "wrong"}), c.expected);
        EXPECT_EQ(gApp.calls, c.mode == AV_SECURITY_LEGACY ? 1 : 0);
    }
    // Without the application's check nobody gets in.
    ServerLookups withoutCheck{&conn().avInterface.av, nullptr, passwordOf, tokenOf};
    // Takes the place of the fixture's lookups until the test ends, when its destructor runs ahead
    // of the fixture's.
    const ServerLookupsScope known(withoutCheck);
    conn().securityMode = AV_SECURITY_LEGACY;
    conn().avInfo.m_bCli_avLogin = 0;
    conn().avInfo.bLoginSerialChecked = false;
    EXPECT_EQ(resultOf({.serial = 99}), kLoginRefused);
}

TEST_F(LoginCheck, OnlyTheLoginThatAClientMeansIsAnswered) {
    // A resend client's first login stands beside its packet-protocol login, which alone is answered.
    EXPECT_FALSE(process({.serial = 7, .resend = true}));
    // The login was passed over before the application was asked, so it did not settle serial 7
    // either.
    EXPECT_EQ(gApp.calls, 0);
    const auto answer = process({.serial = 8, .opCode = OPCODE_AV_LOGIN_1, .resend = true});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head.opCode, OPCODE_AV_LOGIN_1_RESP);
    EXPECT_TRUE(answer->resend);
    EXPECT_EQ(conn().avInfo.bResend, 1);

    // Serial 8 is accepted by now, and a sound repeat would get its answer again. The silence in
    // these three calls therefore comes from the old head, the missing byte and the answer's
    // opcode.
    EXPECT_FALSE(process({.serial = 8, .opCode = OPCODE_AV_LOGIN_1, .version = 8}));
    EXPECT_FALSE(process({.serial = 8, .opCode = OPCODE_AV_LOGIN_1, .cut = 1}));  // short of its fields
    EXPECT_FALSE(process({.serial = 8, .opCode = OPCODE_AV_LOGIN_1_RESP}));
}

TEST_F(LoginCheck, OnceConnectedTheAnswerWaitsForTheSenderAndAClosedSessionGetsNone) {
    // Comes before the connection counts as connected, so this answer goes straight to the channel
    // and chooses the packet protocol.
    ASSERT_EQ(resultOf({}), kLoginAccepted);
    conn().avInfo.m_pSBlockFIFOStaticticLoginAck = qova_packet_FifoNew(PACKET_LIST_TREE);
    conn().avInfo.m_isConnected = 1;
    const std::string repeat = datagramOf({});
    // Points into the string above, which has to outlive both calls below.
    const auto* bytes = reinterpret_cast<const uint8_t*>(repeat.data());
    // 0, because the answer was queued and no byte was sent.
    EXPECT_EQ(_avProcessLoginPacket(&conn(), bytes, static_cast<int32_t>(repeat.size()), OPCODE_AV_LOGIN), 0);
    EXPECT_TRUE(server_.channel.written().empty());
    // Taking the packet out hands it to the test, which releases it below.
    packet_t* queued = qova_packet_FifoGet(conn().avInfo.m_pSBlockFIFOStaticticLoginAck);
    ASSERT_NE(queued, nullptr);
    LoginAnswer answer;
    EXPECT_TRUE(readLoginAnswer(pelx::bytesAt(queued->p_buffer, queued->i_buffer), answer));
    EXPECT_EQ(answer.result, kLoginAccepted);
    qova_packet_Release(queued);

    // The login is still a valid repeat, so the closed session alone turns the result into an
    // error.
    PELX_Session_Close(server_.session.sid);
    EXPECT_EQ(_avProcessLoginPacket(&conn(), bytes, static_cast<int32_t>(repeat.size()), OPCODE_AV_LOGIN),
              PELX_ER_INVALID_SID);
    EXPECT_TRUE(server_.channel.written().empty());
}

TEST_F(LoginCheck, AClientThatRepeatsItsLoginFastCannotQueueMoreAnswersThanTheBound) {
    ASSERT_EQ(resultOf({}), kLoginAccepted);
    packet_fifo_t* answers = qova_packet_FifoNew(PACKET_LIST_TREE);
    conn().avInfo.m_pSBlockFIFOStaticticLoginAck = answers;
    conn().avInfo.m_isConnected = 1;
    const std::string repeat = datagramOf({});
    const auto* bytes = reinterpret_cast<const uint8_t*>(repeat.data());
    // Nothing takes packets out of the queue in this test, so four times the bound must leave
    // exactly the bound. The surplus answers are dropped, not written to the channel.
    for (uint32_t i = 0; i < 4 * kMostQueuedAnswers; ++i)
        _avProcessLoginPacket(&conn(), bytes, static_cast<int32_t>(repeat.size()), OPCODE_AV_LOGIN);
    EXPECT_EQ(qova_packet_FifoCount(answers), kMostQueuedAnswers);
    EXPECT_TRUE(server_.channel.written().empty()) << "none goes around the sender";
}

TEST_F(LoginCheck, OnTheFrameProtocolARepeatedLoginIsAnsweredAtOnceEvenWhenConnected) {
    // A login of this version is answered for the frame protocol, which has no sender thread.
    ASSERT_EQ(resultOf({.version = 9}), kLoginAccepted);
    ASSERT_EQ(conn().avInfo.m_bNewAVAPIProtocol, 0U);
    // Queue and connected state are the same as in the tests above, so the frame protocol alone
    // makes the answers go out directly. Left in the queue, they would have no thread to send
    // them.
    conn().avInfo.m_pSBlockFIFOStaticticLoginAck = qova_packet_FifoNew(PACKET_LIST_TREE);
    conn().avInfo.m_isConnected = 1;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(resultOf({.version = 9}), kLoginAccepted);
    EXPECT_EQ(qova_packet_FifoCount(conn().avInfo.m_pSBlockFIFOStaticticLoginAck), 0U);
}

}  // namespace
