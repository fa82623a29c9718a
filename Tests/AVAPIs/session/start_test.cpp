#include <chrono>
#include <future>

#include "AVAPIs/session/start_fixture.h"

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

struct ModePair {
    AvSecurityMode server;
    AvSecurityMode client;
    int32_t clientResult;  ///< 0 for a connection
    AvSecurityMode channel;
};

class SecurityModes : public testing::TestWithParam<ModePair> {};

// A failed client leaves the server waiting, so its start ends at its time-out.
TEST_P(SecurityModes, MeetAsPlainOrDtlsOrFailOnTheClientWithTheReason) {
    const ModePair& modes = GetParam();
    const bool connects = modes.clientResult == 0;
    AvPair av(startEx(modes.server, connects ? 10 : 3));
    AVClientStartOutConfig out{};
    out.cb = sizeof(out);
    const int32_t index = av.start([&](int32_t sid) {
        const AVClientStartInConfig in = clientConfig(sid, modes.client, "admin", "right password");
        return avClientStartEx(&in, &out);
    });
    const ServerOutcome server = av.server();
    if (!connects) {
        EXPECT_EQ(index, modes.clientResult);
        EXPECT_EQ(server.index, AV_ER_TIMEOUT);
        av.stopServer();
        return;
    }
    ASSERT_GE(index, 0);
    ASSERT_GE(server.index, 0);
    EXPECT_EQ(out.security_mode, modes.channel);
    EXPECT_EQ(out.server_type, kServerType);
    EXPECT_EQ(out.resend, 1);
    EXPECT_EQ(server.resend, 1);
    EXPECT_EQ(server.authType, AV_AUTH_PASSWORD);
    EXPECT_STREQ(server.account, "admin");
    EXPECT_EQ(out.two_way_streaming, 1);
    EXPECT_EQ(server.twoWay, 1);
    avClientStop(index);
    av.stopServer();
}

INSTANTIATE_TEST_SUITE_P(
    AllNine, SecurityModes,
    testing::Values(ModePair{AV_SECURITY_SIMPLE, AV_SECURITY_SIMPLE, 0, AV_SECURITY_SIMPLE},
                    ModePair{AV_SECURITY_SIMPLE, AV_SECURITY_DTLS, -20039, AV_SECURITY_SIMPLE},
                    ModePair{AV_SECURITY_SIMPLE, AV_SECURITY_AUTO, 0, AV_SECURITY_SIMPLE},
                    ModePair{AV_SECURITY_DTLS, AV_SECURITY_SIMPLE, -20049, AV_SECURITY_SIMPLE},
                    ModePair{AV_SECURITY_DTLS, AV_SECURITY_DTLS, 0, AV_SECURITY_DTLS},
                    ModePair{AV_SECURITY_DTLS, AV_SECURITY_AUTO, 0, AV_SECURITY_DTLS},
                    ModePair{AV_SECURITY_AUTO, AV_SECURITY_SIMPLE, -20049, AV_SECURITY_SIMPLE},
                    ModePair{AV_SECURITY_AUTO, AV_SECURITY_DTLS, 0, AV_SECURITY_DTLS},
                    ModePair{AV_SECURITY_AUTO, AV_SECURITY_AUTO, 0, AV_SECURITY_DTLS}));

struct Credentials {
    const char* name;
    AvSecurityMode mode;
    AvAuthType authType;
    const char* account;
    const char* secret;
    int32_t clientResult;
    int32_t serverResult;  ///< When the client fails.
};

class Logins : public testing::TestWithParam<Credentials> {};

// A refused client gives up at once; the server goes on waiting for a better one until its time-out, but
// for an identity that it does not know.
TEST_P(Logins, LetInTheRightPasswordOrTokenAndTellTheWrongOnesApart) {
    const Credentials& login = GetParam();
    AvPair av(startEx(login.mode, login.clientResult == 0 ? 10 : 2));
    const auto begun = Clock::now();
    const int32_t index = av.start([&](int32_t sid) {
        AVClientStartInConfig in = clientConfig(sid, login.mode, login.account, login.secret);
        in.auth_type = login.authType;
        AVClientStartOutConfig out{};
        out.cb = sizeof(out);
        return avClientStartEx(&in, &out);
    });
    if (login.clientResult != 0) {
        EXPECT_EQ(index, login.clientResult);
        EXPECT_LT(Clock::now() - begun, 1500ms);  // the answer, not the time-out, ended it
        EXPECT_EQ(av.server().index, login.serverResult);
    } else {
        EXPECT_GE(index, 0);
        const ServerOutcome server = av.server();
        EXPECT_GE(server.index, 0);
        EXPECT_EQ(server.authType, login.authType);
        EXPECT_STREQ(server.account, login.account);
        avClientStop(index);
    }
    av.stopServer();
}

INSTANTIATE_TEST_SUITE_P(
    PlainAndDtls, Logins,
    testing::Values(
        Credentials{"plainPassword", AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, "admin", "right password", 0, 0},
        Credentials{"plainToken", AV_SECURITY_SIMPLE, AV_AUTH_TOKEN, "viewer", "token of the viewer", 0, 0},
        Credentials{"dtlsPassword", AV_SECURITY_DTLS, AV_AUTH_PASSWORD, "admin", "right password", 0, 0},
        Credentials{"dtlsToken", AV_SECURITY_DTLS, AV_AUTH_TOKEN, "viewer", "token of the viewer", 0, 0},
        Credentials{"plainWrongPassword", AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, "admin", "wrong", -20009,
                    AV_ER_TIMEOUT},
        Credentials{"plainWrongToken", AV_SECURITY_SIMPLE, AV_AUTH_TOKEN, "viewer", "wrong", -20009,
                    AV_ER_TIMEOUT},
        Credentials{"dtlsWrongKey", AV_SECURITY_DTLS, AV_AUTH_PASSWORD, "admin", "wrong", -20040,
                    AV_ER_TIMEOUT},
        Credentials{"dtlsUnknownAccount", AV_SECURITY_DTLS, AV_AUTH_PASSWORD, "nobody", "right password",
                    -20041, -20041}),
    [](const testing::TestParamInfo<Credentials>& each) { return std::string(each.param.name); });

}  // namespace

namespace {

using namespace test;

class SecondTry : public testing::TestWithParam<AvSecurityMode> {};

// A DTLS server's handshake after a wrong key needs its key callback again; a plain one takes the new login.
TEST_P(SecondTry, LetsTheRightPasswordInAfterAWrongOne) {
    const AvSecurityMode mode = GetParam();
    AvPair av(startEx(mode, 20));
    const int32_t index = av.start([&](int32_t sid) {
        AVClientStartOutConfig out{};
        out.cb = sizeof(out);
        const AVClientStartInConfig wrong = clientConfig(sid, mode, "admin", "wrong");
        EXPECT_EQ(avClientStartEx(&wrong, &out), mode == AV_SECURITY_DTLS ? -20040 : AV_ER_WRONG_VIEWACC);
        const AVClientStartInConfig right = clientConfig(sid, mode, "admin", "right password");
        return avClientStartEx(&right, &out);
    });
    EXPECT_GE(index, 0);
    EXPECT_GE(av.server().index, 0);
    avClientStop(index);
    av.stopServer();
}

INSTANTIATE_TEST_SUITE_P(PlainAndDtls, SecondTry, testing::Values(AV_SECURITY_SIMPLE, AV_SECURITY_DTLS));

}  // namespace

namespace {

using namespace test;

// Any value but 0 asks for resend, however wide: none of them narrows to off.
TEST(ResendFlag, OfAnyNonZeroValueAsksForResendOnBothSides) {
    AvPair av(startEx(AV_SECURITY_SIMPLE, 10, 0x100));
    AVClientStartOutConfig out{};
    out.cb = sizeof(out);
    const int32_t index = av.start([&](int32_t sid) {
        AVClientStartInConfig in = clientConfig(sid, AV_SECURITY_SIMPLE, "admin", "right password");
        in.resend = 0x100;
        return avClientStartEx(&in, &out);
    });
    ASSERT_GE(index, 0);
    EXPECT_EQ(out.resend, 1);
    EXPECT_EQ(av.server().resend, 1);
    st_AvStatus status{};
    EXPECT_EQ(avStatusCheck(index, &status), 0) << "on the packet protocol";
    avClientStop(index);
    av.stopServer();
}

}  // namespace
