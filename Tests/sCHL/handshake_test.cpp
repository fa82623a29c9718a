#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>
#include <set>
#include <vector>

#include "Support/log_capture.h"
#include "Support/secure_pair.h"

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

TEST(SecureHandshake, AgreesOnTheDefaultSuiteAndLogsNoKey) {
    const LogCapture log;
    SecurePair pair;
    PELX_Set_Log_Path(nullptr, 0);
    ERR_raise(ERR_LIB_USER, 1);  // left over by the application
    ASSERT_TRUE(pair.connect());

    EXPECT_STREQ(PELX_sCHL_show_current_cipher(pair.client.channel), "ECDHE-PSK-AES128-CBC-SHA256");
    EXPECT_TRUE(log.contains("identity[viewer]"));
    EXPECT_FALSE(log.contains(pair.client.key));
}

TEST(SecureHandshake, SurvivesTheLossOfEveryFlight) {
    SecurePair pair;
    // A flight is known by the types of its first record and message, which are in the clear in epoch 0.
    pair.setRoute([seen = std::set<std::string>()](const SecureEnd& to, const std::string& datagram) mutable {
        const bool first = seen.insert({static_cast<char>(to.session.sid), datagram[0], datagram[13]}).second;
        if (!first || datagram[4] != 0) to.inject(datagram);
    });

    auto served = std::async(std::launch::async, [&, channel = pair.server.open()] {
        EXPECT_EQ(PELX_sCHL_accept(channel), 0);
        return pair.server.read();  // which also repeats the last flight
    });
    const auto start = Clock::now();
    EXPECT_EQ(PELX_sCHL_connect(pair.client.open()), 0);
    EXPECT_GE(Clock::now() - start, 250ms);

    EXPECT_EQ(pair.client.write("through"), 7);
    EXPECT_EQ(served.get(), "through");
}

TEST(SecureHandshake, TellsBothSidesWhyItFailed) {
    const struct {
        const char* name;
        void (*spoil)(SecurePair&);
        SecurePair::Results expected;
    } cases[] = {
        {"wrong key", [](SecurePair& p) { p.client.key = "another key"; }, {-50002, -50002}},
        {"unknown identity", [](SecurePair& p) { p.client.identity = "stranger"; }, {-50003, -50003}},
        {"callback removed",
         [](SecurePair& p) { PELX_sCHL_CTX_remove_psk_server_callback(p.server.context); },
         {-50003, -50003}},
        {"callback replaced",
         [](SecurePair& p) {
             PELX_sCHL_CTX_set_psk_server_callback(
                 p.server.context, [](PELX_sCHL*, const char*, uint8_t*, uint32_t, void*) { return 0U; },
                 nullptr);
             PELX_sCHL_CTX_set_psk_server_callback(p.server.context, nullptr, nullptr);
         },
         {-50003, -50003}},
        {"client without a key",
         [](SecurePair& p) { PELX_sCHL_CTX_remove_psk_client_callback(p.client.context); },
         {-53040, -50003}},
        {"no encryption",
         [](SecurePair& p) {
             PELX_sCHL_CTX_set_cipher_list(p.client.context, "PSK-NULL-SHA256:@SECLEVEL=0");
         },
         {-52193, -53040}},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.name);
        SecurePair pair;
        failure.spoil(pair);
        const SecurePair::Results results = pair.handshake();
        EXPECT_EQ(results.server, failure.expected.server);
        EXPECT_EQ(results.client, failure.expected.client);
        EXPECT_EQ(ERR_peek_error(), 0U);
    }
}

// A server that tries again after a wrong key may find, before the client's next hello, the last flight of
// the failed attempt that the client's timer sent again. The new handshake takes nothing of it.
TEST(SecureHandshake, OfAServerThatTriesAgainTakesNothingOfTheAttemptBefore) {
    SecurePair pair;
    std::mutex mutex;
    std::vector<std::string> toServer;
    pair.setRoute([&](const SecureEnd& to, const std::string& datagram) {
        if (&to == &pair.server) {
            const std::lock_guard lock(mutex);
            toServer.push_back(datagram);
        }
        to.inject(datagram);
    });
    pair.client.key = "another key";
    ASSERT_EQ(pair.handshake().server, -50002);
    pair.setRoute([](const SecureEnd& to, const std::string& datagram) { to.inject(datagram); });
    pair.client.key = "sixteen byte key";

    std::vector<std::string> stale;
    {
        const std::lock_guard lock(mutex);
        // All but the client's hellos, which are handshake records whose first message is of type 1.
        for (const std::string& datagram : toServer) {
            if (datagram[0] != SSL3_RT_HANDSHAKE || datagram[13] != SSL3_MT_CLIENT_HELLO)
                stale.push_back(datagram);
        }
    }
    ASSERT_FALSE(stale.empty());
    auto accepted = std::async(std::launch::async, PELX_sCHL_accept, pair.server.open());
    for (const std::string& datagram : stale) pair.server.inject(datagram);
    EXPECT_EQ(PELX_sCHL_connect(pair.client.open()), 0);
    EXPECT_EQ(accepted.get(), 0);
}

TEST(SecureHandshake, RefusesAServerThatShowsACertificateInsteadOfTheKey) {
    lab::shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=camera "
        "-keyout key.pem -out certificate.pem 2>/dev/null");
    SecurePair pair;
    ASSERT_EQ(PELX_sCHL_CTX_use_certificate_file(pair.server.context, "certificate.pem", 1), 1);
    ASSERT_EQ(PELX_sCHL_CTX_use_PrivateKey_file(pair.server.context, "key.pem", 1), 1);
    ASSERT_EQ(PELX_sCHL_CTX_set_cipher_list(pair.server.context, "aECDSA"), 1);
    ASSERT_EQ(PELX_sCHL_CTX_set_cipher_list(pair.client.context, "HIGH"), 1);

    EXPECT_EQ(pair.handshake().client, -52134);  // certificate verify failed
}

TEST(SecureHandshake, EndsAtPlainDataAndDropsIt) {
    const StartedCore core;
    SecureEnd server(core, 1);
    server.inject("a plain login", PELX_SIMPLE_DATA);

    EXPECT_EQ(PELX_sCHL_accept(server.open()), PELX_sCHL_ERROR_RECV_SIMPLE_DATA);
    EXPECT_EQ(PELX_Session_Has_Data(server.session.sid, SecureEnd::kChannel, 0), 0);
}

TEST(SecureHandshake, TimesOutAtOnceUnlessItWasGivenTime) {
    const StartedCore core;
    SecureEnd client(core, 1);
    client.channel = PELX_sCHL_new(client.context, client.session.sid, SecureEnd::kChannel);
    EXPECT_EQ(PELX_sCHL_connect(client.channel), PELX_sCHL_ERROR_HANDSHAKE_TIMEOUT);

    const auto start = Clock::now();
    EXPECT_EQ(PELX_sCHL_connect(client.open(400ms)), PELX_sCHL_ERROR_HANDSHAKE_TIMEOUT);
    EXPECT_GE(Clock::now() - start, 400ms);
}

TEST(SecureHandshake, WithoutALimitEndsOnAShutdownOrWithItsSession) {
    const struct {
        void (*end)(SecureEnd&);
        int32_t expected;
    } cases[] = {
        {[](SecureEnd& e) { EXPECT_EQ(PELX_sCHL_shutdown(e.channel), 0); }, PELX_ER_TIMEOUT},
        {[](SecureEnd& e) { e.session.send(e.session.close()); }, PELX_ER_SESSION_CLOSE_BY_REMOTE},
        {[](SecureEnd& e) { PELX_Session_Close(e.session.sid); }, PELX_ER_INVALID_SID},
        {[](SecureEnd&) { PELX_DeInitialize(); }, PELX_ER_NOT_INITIALIZED},
    };
    for (const auto& ending : cases) {
        const StartedCore core;
        SecureEnd server(core, 1);
        // In 32 bits, these seconds are 0 ms.
        EXPECT_EQ(PELX_sCHL_set_dtls_connect_timeout(server.open(), 1U << 29), 0);
        auto accepted = std::async(std::launch::async, PELX_sCHL_accept, server.channel);
        EXPECT_EQ(accepted.wait_for(50ms), std::future_status::timeout);
        EXPECT_LT(server.write("too early"), PELX_sCHL_ERROR_DTLS_BASE);

        ending.end(server);
        EXPECT_EQ(accepted.get(), ending.expected);
    }
}

}  // namespace
