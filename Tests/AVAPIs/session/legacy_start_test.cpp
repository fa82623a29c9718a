#include <atomic>

#include "AVAPIs/session/start_fixture.h"

namespace {

using namespace test;

std::atomic<int32_t> gVerdict{1};
int32_t legacyCheck(const char* account, const char* password) {
    return std::strcmp(account, "admin") == 0 && std::strcmp(password, "right password") == 0
               ? gVerdict.load()
               : 0;
}

struct LegacyCase {
    const char* name;
    bool serverResend;  ///< avServStart3, else avServStart2.
    bool clientResend;  ///< avClientStart2, else avClientStart.
    int32_t verdict;    ///< What the application's check answers for the right password.
    bool withCheck;
};

class LegacyStarts : public testing::TestWithParam<LegacyCase> {};

// The old starts speak plain and agree on resend only when both ask for it.
TEST_P(LegacyStarts, LogInThroughTheApplicationsCheck) {
    const LegacyCase legacy = GetParam();
    const bool accepted = legacy.withCheck && legacy.verdict > 0;
    AvPair av([legacy, accepted](int32_t sid) {
        gVerdict = legacy.verdict;
        const authFn check = legacy.withCheck ? legacyCheck : nullptr;
        const uint32_t timeout = accepted ? 10 : 2;
        ServerOutcome outcome{};
        if (legacy.serverResend) {
            int32_t resend = 5;
            outcome.index = avServStart3(sid, check, timeout, kServerType, kAvChannel, &resend);
            outcome.resend = resend;
        } else {
            outcome.index = avServStart2(sid, check, timeout, kServerType, kAvChannel);
        }
        return outcome;
    });
    uint32_t serverType = 0;
    int32_t resend = 5;
    const int32_t index = av.start([&](int32_t sid) {
        if (legacy.clientResend) {
            return avClientStart2(sid, "admin", "right password", 5, &serverType, kAvChannel, &resend);
        }
        return avClientStart(sid, "admin", "right password", 5, &serverType, kAvChannel);
    });
    const ServerOutcome server = av.server();
    if (!accepted) {
        EXPECT_EQ(index, AV_ER_WRONG_VIEWACC);
        EXPECT_EQ(server.index, AV_ER_TIMEOUT);
        av.stopServer();
        return;
    }
    ASSERT_GE(index, 0);
    ASSERT_GE(server.index, 0);
    EXPECT_EQ(serverType, kServerType);
    const int32_t agreed = legacy.serverResend && legacy.clientResend ? 1 : 0;
    if (legacy.clientResend) {
        EXPECT_EQ(resend, agreed);
    }
    if (legacy.serverResend) {
        EXPECT_EQ(server.resend, agreed);
    }
    avClientStop(index);
    av.stopServer();
}

INSTANTIATE_TEST_SUITE_P(OldCalls, LegacyStarts,
                         testing::Values(LegacyCase{"bothResend", true, true, 1, true},
                                         LegacyCase{"neither", false, false, 1, true},
                                         LegacyCase{"serverResendsAlone", true, false, 1, true},
                                         LegacyCase{"clientResendsAlone", false, true, 1, true},
                                         LegacyCase{"checkSaysZero", false, false, 0, true},
                                         LegacyCase{"checkSaysMinusOne", false, false, -1, true},
                                         LegacyCase{"noCheck", false, false, 1, false}),
                         [](const testing::TestParamInfo<LegacyCase>& each) {
                             return std::string(each.param.name);
                         });

TEST(StartArguments, AreRefusedBeforeAnythingIsMadeOrRead) {
    AvPair av([](int32_t sid) {
        ServerOutcome outcome{};
        AVServStartInConfig in = serverConfig(sid, AV_SECURITY_SIMPLE, 1, 0);
        AVServStartOutConfig out{};
        out.cb = sizeof(out);
        EXPECT_EQ(avServStart3(sid, nullptr, 1, 0, kAvChannel, nullptr), AV_ER_INVALID_ARG);
        in.security_mode = static_cast<AvSecurityMode>(3);
        EXPECT_EQ(avServStartEx(&in, &out), AV_ER_INVALID_ARG);
        in.security_mode = AV_SECURITY_SIMPLE;
        in.cb = sizeof(in) - 1;
        EXPECT_EQ(avServStartEx(&in, &out), AV_ER_INVALID_ARG);
        in.cb = sizeof(in);
        out.cb = sizeof(out) - 1;
        EXPECT_EQ(avServStartEx(&in, &out), AV_ER_INVALID_ARG);
        EXPECT_EQ(avServStartEx(nullptr, &out), AV_ER_INVALID_ARG);
        return outcome;
    });
    av.start([](int32_t sid) {
        AVClientStartOutConfig out{};
        out.cb = sizeof(out);
        const AVClientStartInConfig good = clientConfig(sid, AV_SECURITY_DTLS, "admin", "right password", 1);
        const struct {
            const char* what;
            void (*spoil)(AVClientStartInConfig&, AVClientStartOutConfig&);
        } cases[] = {
            {"short record",
             [](AVClientStartInConfig& in, AVClientStartOutConfig&) { in.cb = sizeof(in) - 1; }},
            {"short answer", [](AVClientStartInConfig&, AVClientStartOutConfig& o) { o.cb = sizeof(o) - 1; }},
            {"channel 32",
             [](AVClientStartInConfig& in, AVClientStartOutConfig&) { in.pelx_channel_id = 32; }},
            {"no account",
             [](AVClientStartInConfig& in, AVClientStartOutConfig&) { in.account_or_identity = nullptr; }},
            {"no password",
             [](AVClientStartInConfig& in, AVClientStartOutConfig&) { in.password_or_token = nullptr; }},
            {"empty password",
             [](AVClientStartInConfig& in, AVClientStartOutConfig&) { in.password_or_token = ""; }},
            {"no time", [](AVClientStartInConfig& in, AVClientStartOutConfig&) { in.timeout_sec = 0; }},
            {"the old server starts' own mode",
             [](AVClientStartInConfig& in, AVClientStartOutConfig&) {
                 in.security_mode = static_cast<AvSecurityMode>(3);
             }},
            {"no mode at all",
             [](AVClientStartInConfig& in, AVClientStartOutConfig&) {
                 in.security_mode = static_cast<AvSecurityMode>(-1);
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            AVClientStartInConfig in = good;
            AVClientStartOutConfig o = out;
            c.spoil(in, o);
            EXPECT_EQ(avClientStartEx(&in, &o), AV_ER_INVALID_ARG);
        }
        int32_t* noResend = nullptr;
        EXPECT_EQ(avClientStart2(sid, "admin", "right password", 1, nullptr, kAvChannel, noResend),
                  AV_ER_INVALID_ARG);
        // None of them kept the channel: a proper start still finds it free.
        EXPECT_EQ(avClientStartEx(&good, &out), AV_ER_TIMEOUT);
        return 0;
    });
    av.server();
    av.stopServer();
}

std::atomic<int32_t> gExitingSid{-1};
int32_t exitingCheck(const char*, const char*) {
    avServExit(gExitingSid.load(), kAvChannel);
    return 1;
}

// The application's check runs on the connection's read thread, which an exit made there cannot wait for.
TEST(LegacyCheck, MayEndTheStartThatItRunsIn) {
    AvPair av([](int32_t sid) {
        gExitingSid = sid;
        ServerOutcome outcome{};
        outcome.index = avServStart2(sid, exitingCheck, 10, kServerType, kAvChannel);
        return outcome;
    });
    const int32_t index = av.start([](int32_t sid) {
        uint32_t serverType = 0;
        return avClientStart(sid, "admin", "right password", 3, &serverType, kAvChannel);
    });
    EXPECT_EQ(av.server().index, AV_ER_SERVER_FORCE_STOPPED);
    if (index >= 0) avClientStop(index);
    av.stopServer();
}

// An old server takes no stream back, and synchronous receiving needs resend.
TEST(Agreements, FollowWhatTheServerStartAllows) {
    AvPair av([](int32_t sid) {
        ServerOutcome outcome{};
        int32_t resend = 0;
        outcome.index = avServStart3(sid, legacyCheck, 10, kServerType, kAvChannel, &resend);
        outcome.resend = resend;
        return outcome;
    });
    AVClientStartOutConfig out{};
    out.cb = sizeof(out);
    const int32_t index = av.start([&](int32_t sid) {
        AVClientStartInConfig in = clientConfig(sid, AV_SECURITY_SIMPLE, "admin", "right password");
        in.sync_recv_data = 1;
        return avClientStartEx(&in, &out);
    });
    ASSERT_GE(index, 0);
    EXPECT_EQ(av.server().resend, 1);
    EXPECT_EQ(out.resend, 1);
    EXPECT_EQ(out.two_way_streaming, 0);
    EXPECT_EQ(out.sync_recv_data, 1);
    EXPECT_EQ(out.security_mode, AV_SECURITY_SIMPLE);
    avClientStop(index);
    av.stopServer();
}

}  // namespace
