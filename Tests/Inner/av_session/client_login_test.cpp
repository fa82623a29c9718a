#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "Inner/av_session/connection_fixture.h"
#include "pelx/crypto.h"
#include "session/client_start.h"

namespace {

using namespace pelx::av;
using namespace test;

/// A client connection towards a peer that speaks the given protocol version; nobody answers its logins.
class ClientLogin : public testing::Test {
protected:
    AVConn& conn() { return *client_.conn; }

    void peerSpeaks(uint8_t protocolVersion) {
        const pelx::ControlLock lock;
        pelx::sessionAt(client_.session.sid)->nRemoteProtocolVersion = protocolVersion;
    }

    int32_t connect(AvSecurityMode mode, const char* account, const char* secret, int32_t resend = 0,
                    AvAuthType authType = AV_AUTH_PASSWORD, uint32_t seconds = 1) {
        conn().securityMode = mode;
        AVConnectInConfig in{sizeof(AVConnectInConfig), seconds, account, secret, resend, 1, authType, 0};
        AVConnectOutConfig out{};
        out.cb = sizeof(out);
        return _avConnect(&conn().avInterface.av, &in, &out);
    }

    /// The logins written, read back as a server reads them.
    std::vector<LoginRequest> logins(size_t width) {
        std::vector<LoginRequest> read;
        for (const std::string& datagram : client_.channel.written()) {
            LoginRequest login;
            size_t fieldWidth = width;
            EXPECT_EQ(readLogin(pelx::bytesAt(datagram.data(), datagram.size()), LoginPath::packet,
                                fieldWidth, login),
                      LoginRead::accepted);
            EXPECT_EQ(fieldWidth, width);
            read.push_back(login);
        }
        return read;
    }

    AvConnectionOnSession client_{0};
};

TEST_F(ClientLogin, DtlsNeedsAPeerThatSpeaksItAndSendsNothingOtherwise) {
    peerSpeaks(22);
    EXPECT_EQ(connect(AV_SECURITY_DTLS, "admin", "secret"), kErrRemoteNoDtls);
    EXPECT_TRUE(client_.channel.written().empty());
    EXPECT_EQ(connect(AV_SECURITY_DTLS, "admin", ""), AV_ER_INVALID_ARG);
    EXPECT_EQ(connect(AV_SECURITY_DTLS, std::string(121, 'a').c_str(), "secret"), AV_ER_INVALID_ARG);
}

TEST_F(ClientLogin, FieldsAreNarrowTowardsOldPeersAndWhatDoesNotFitIsRefused) {
    peerSpeaks(8);
    EXPECT_EQ(connect(AV_SECURITY_SIMPLE, std::string(16, 'a').c_str(), "secret"), kErrLoginFieldTooLong);
    EXPECT_EQ(connect(AV_SECURITY_SIMPLE, "admin", std::string(16, 's').c_str()), kErrLoginFieldTooLong);
    EXPECT_TRUE(client_.channel.written().empty());

    const std::string account(15, 'a');
    EXPECT_EQ(connect(AV_SECURITY_SIMPLE, account.c_str(), ""), AV_ER_TIMEOUT);
    const std::vector<LoginRequest> sent = logins(kLoginFieldNarrow);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].head.payLoad, 2 * kLoginFieldNarrow + 32);
    EXPECT_EQ(sent[0].account, account);
    EXPECT_STREQ(sent[0].secret, "");
}

TEST_F(ClientLogin, ResendSendsBothLoginsWithConsecutiveSerialsInEveryRound) {
    EXPECT_EQ(connect(AV_SECURITY_SIMPLE, "admin", "secret", 1), AV_ER_TIMEOUT);
    const std::vector<LoginRequest> sent = logins(kLoginFieldWide);
    // A second on a direct path is 22 rounds of 50 ms, and every second round writes both logins.
    ASSERT_EQ(sent.size(), 22U);
    for (size_t i = 0; i < sent.size(); i += 2) {
        EXPECT_EQ(sent[i].head.opCode, OPCODE_AV_LOGIN);
        EXPECT_EQ(sent[i].head.reserve1[0], 1);
        EXPECT_EQ(sent[i + 1].head.opCode, OPCODE_AV_LOGIN_1);
        EXPECT_EQ(sent[i + 1].head.nSerialNo, sent[i].head.nSerialNo + 1);
        EXPECT_EQ(sent[i].head.nSerialNo, sent[0].head.nSerialNo);
        EXPECT_STREQ(sent[i].account, "admin");
        EXPECT_TRUE(sent[i].resend);
        EXPECT_EQ(sent[i].twoWay, AV_CLIENT_ENABLE_TWO_WAY_STREAM);
    }
}

TEST_F(ClientLogin, ATokenTravelsAsItsDigestTowardsNewPeers) {
    const std::string token = "token of the viewer";
    EXPECT_EQ(connect(AV_SECURITY_SIMPLE, "viewer", std::string(1025, 't').c_str(), 0, AV_AUTH_TOKEN),
              kErrLoginFieldTooLong);
    EXPECT_EQ(connect(AV_SECURITY_SIMPLE, "viewer", token.c_str(), 0, AV_AUTH_TOKEN), AV_ER_TIMEOUT);
    uint8_t digest[32];
    ASSERT_EQ(QOVA3rdSHA256(token.data(), static_cast<uint32_t>(token.size()), digest, sizeof(digest)), 0);
    const std::string expected(reinterpret_cast<const char*>(digest), sizeof(digest));
    const std::vector<LoginRequest> sent = logins(kLoginFieldWide);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].authType, AV_AUTH_TOKEN);
    EXPECT_EQ(std::string(sent[0].secret), expected.substr(0, expected.find('\0')));
    for (const std::string& datagram : client_.channel.written()) {
        EXPECT_EQ(datagram.find(token), std::string::npos);
    }
}

TEST_F(ClientLogin, SerialsGoOnPastTheLargestSignedOne) {
    conn().gnLoginSerialNoCount = INT32_MAX;  // as a draw may give it
    EXPECT_EQ(connect(AV_SECURITY_SIMPLE, "admin", "secret", 1), AV_ER_TIMEOUT);
    const std::vector<LoginRequest> sent = logins(kLoginFieldWide);
    ASSERT_GE(sent.size(), 2U);
    EXPECT_EQ(sent[0].head.nSerialNo, 0x7FFFFFFFU);
    EXPECT_EQ(sent[1].head.nSerialNo, 0x80000000U);
}

TEST_F(ClientLogin, ATimeOutOfMoreMillisecondsThan32BitsHoldIsNotCutShort) {
    // 4294968 s wrapped to 704 ms: a dozen rounds.
    auto started = std::async(std::launch::async, [this] {
        return connect(AV_SECURITY_SIMPLE, "admin", "secret", 0, AV_AUTH_PASSWORD, 4294968);
    });
    EXPECT_TRUE(eventually([this] { return client_.channel.written().size() >= 40; }));
    conn().avInfo.bForceExitClient = 1;
    EXPECT_EQ(started.get(), AV_ER_CLIENT_FORCE_STOPPED);
}

TEST_F(ClientLogin, ATokenWhoseDigestBeginsWithAZeroByteTravelsAsTheWholeDigest) {
    std::string token;
    uint8_t digest[32] = {1};
    for (int i = 0; digest[0] != 0; ++i) {
        token = "tk" + std::to_string(i);
        ASSERT_EQ(QOVA3rdSHA256(token.data(), static_cast<uint32_t>(token.size()), digest, sizeof(digest)),
                  0);
    }
    EXPECT_EQ(connect(AV_SECURITY_SIMPLE, "viewer", token.c_str(), 0, AV_AUTH_TOKEN), AV_ER_TIMEOUT);
    const std::vector<LoginRequest> sent = logins(kLoginFieldWide);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(std::memcmp(sent[0].secret, digest, sizeof(digest)), 0);
}

}  // namespace
