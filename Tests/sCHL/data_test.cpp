#include "Support/secure_pair.h"

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

/// The datagram that a write makes, which is kept from the other end.
std::string recordOf(SecurePair& pair, const SecureEnd& from, std::string_view text) {
    std::promise<std::string> caught;
    pair.setRoute([&](const SecureEnd&, const std::string& datagram) {
        if (datagram[0] == 23) caught.set_value(datagram);  // not a late copy of the handshake
    });
    const int32_t written = from.write(text);
    EXPECT_GT(written, 0);
    const std::string record = written > 0 ? caught.get_future().get() : "";
    pair.setRoute([](const SecureEnd& to, const std::string& datagram) { to.inject(datagram); });
    return record;
}

TEST(SecureData, GoesBothWaysUpToOneDatagram) {
    SecurePair pair;
    ASSERT_TRUE(pair.connect());
    const std::string largest(1311, 'x');
    EXPECT_EQ(pair.client.write(largest + 'x'), PELX_ER_INVALID_ARG);
    EXPECT_EQ(pair.client.write(std::string(20000, 'x')), PELX_ER_INVALID_ARG);
    EXPECT_EQ(pair.client.write(largest), 1311);
    EXPECT_EQ(pair.server.read(), largest);

    EXPECT_EQ(pair.server.write("in two parts"), 12);
    EXPECT_EQ(pair.client.read(6), "in two");
    EXPECT_EQ(pair.client.read(), " parts");
    EXPECT_EQ(recordOf(pair, pair.client, "a secret").find("a secret"), std::string::npos);

    char byte = 0;
    const auto start = Clock::now();
    EXPECT_EQ(PELX_sCHL_read(pair.client.channel, &byte, 1), 0);
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(PELX_sCHL_read(pair.client.channel, &byte, -1), PELX_ER_INVALID_ARG);
}

TEST(SecureData, SwitchesItsSessionToPartialScrambling) {
    const StartedCore core;
    SecureEnd end(core, 1);
    end.open();
    end.session.write("on another channel");
    EXPECT_EQ(end.session.peer.expect(MSG_P2P_PACKET_C2D).header.Flag2 & 1, 1);
}

TEST(SecureData, PassesOverRepeatedDamagedAndForgedRecords) {
    for (const char* suite : {"ECDHE-PSK-AES128-CBC-SHA256", "PSK-AES256-CBC-SHA384", "PSK-AES128-CBC-SHA",
                              "PSK-AES128-GCM-SHA256", "ECDHE-PSK-CHACHA20-POLY1305"}) {
        SCOPED_TRACE(suite);
        SecurePair pair;
        ASSERT_EQ(PELX_sCHL_CTX_set_cipher_list(pair.client.context, suite), 1);
        ASSERT_TRUE(pair.connect());
        EXPECT_STREQ(PELX_sCHL_show_current_cipher(pair.server.channel), suite);

        for (const auto& [from, to] : {std::pair(&pair.client, &pair.server), {&pair.server, &pair.client}}) {
            const std::string first = recordOf(pair, *from, "first");
            const std::string second = recordOf(pair, *from, "second");
            const std::string third = recordOf(pair, *from, "third");
            for (size_t at = 0; at < first.size(); ++at) {
                std::string damaged = first;
                damaged[at] ^= 1;
                to->inject(damaged);
                to->inject(first.substr(0, at));
            }
            to->inject(
                std::string("\x15\xFE\xFD\0\0\0\0\0\0\0\x63\0\2\2\x28", 15));  // a fatal alert, unprotected
            to->inject(second + third);
            EXPECT_EQ(to->read(), "second");
            EXPECT_EQ(to->read(), "third");
            to->inject(second);
            to->inject(first);
            EXPECT_EQ(to->read(), "first");
        }
    }
}

TEST(SecureData, OfTheLastConnectionHarmsNeitherTheNextHandshakeNorItsData) {
    SecurePair pair;
    ASSERT_TRUE(pair.connect());
    const std::string late = recordOf(pair, pair.client, "late");
    pair.setRoute([late](const SecureEnd& to, const std::string& datagram) {
        to.inject(late);
        to.inject(datagram);
    });

    ASSERT_TRUE(pair.connect());
    pair.client.write("fresh");
    EXPECT_EQ(pair.server.read(), "fresh");
}

TEST(SecureData, ReportsAPlainDatagramOnceAndThenTheSessionsEnd) {
    SecurePair pair;
    ASSERT_TRUE(pair.connect());
    pair.server.inject("plain", PELX_SIMPLE_DATA);
    EXPECT_EQ(pair.server.read(), "error -50001");
    pair.client.write("secure");
    EXPECT_EQ(pair.server.read(), "secure");

    pair.server.session.send(pair.server.session.close());
    EXPECT_EQ(pair.server.read(), "error -22");
    EXPECT_EQ(pair.server.write("anyone?"), PELX_ER_SESSION_CLOSE_BY_REMOTE);
}

TEST(SecureData, IsWrittenByManyThreadsWhileOneReads) {
    SecurePair pair;
    ASSERT_TRUE(pair.connect());
    constexpr int kWriters = 4;
    constexpr int kEach = 15;  // all of them fit DTLS's window for reordering
    auto answer = std::async(std::launch::async, [&] { return pair.client.read(); });
    std::vector<std::future<void>> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.push_back(std::async(std::launch::async, [&] {
            for (int n = 0; n < kEach; ++n) EXPECT_EQ(pair.client.write("frame"), 5);
        }));
    }
    for (int n = 0; n < kWriters * kEach; ++n) ASSERT_EQ(pair.server.read(), "frame");
    pair.server.write("done");
    EXPECT_EQ(answer.get(), "done");
}

TEST(SecureData, NeverTouchesTheNextSessionOnItsSidNorAStoppedCore) {
    SecurePair pair;
    ASSERT_TRUE(pair.connect());
    PELX_Session_Close(pair.server.session.sid);
    const SecureEnd successor(pair.core, 0x3003);
    ASSERT_EQ(successor.session.sid, pair.server.session.sid);
    successor.inject("its own", PELX_SIMPLE_DATA);

    EXPECT_EQ(pair.server.read(), "error -14");
    EXPECT_EQ(pair.server.write("stray"), PELX_ER_INVALID_SID);
    EXPECT_EQ(successor.session.read(SecureEnd::kChannel), "its own");

    PELX_DeInitialize();
    EXPECT_EQ(pair.client.read(), "error -12");
    EXPECT_EQ(pair.client.write("stray"), PELX_ER_NOT_INITIALIZED);
}

}  // namespace
