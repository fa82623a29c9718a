/*
 * Runs the DTLS and plain channels of the AV module through their tables of operations. The DTLS
 * tests join a Server, whose lookup knows one account, with a client made by clientChannel over a
 * SessionPair, and compare the result of the handshake on both sides. The others cover a shutdown
 * from another thread, plain channels that meet DTLS data, and the change from a DTLS channel to a
 * plain one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "AVAPIs/av_fixture.h"
#include "channel/channel.h"
#include "pelx/crypto.h"

namespace {

using namespace test;
using Clock = std::chrono::steady_clock;

/// The `nth` password (from 0) whose digest has its first zero byte at `at`.
std::string passwordWithZeroAt(size_t at, int nth = 0) {
    // Tries "pw0", "pw1" and so on, so every run finds the same passwords. A given byte is zero in
    // about one digest of 256, so a few hundred tries usually do.
    for (int i = 0;; ++i) {
        const std::string password = "pw" + std::to_string(i);
        std::string digest(32, 0);
        QOVA3rdSHA256(password.data(), static_cast<uint32_t>(password.size()), digest.data(), 32);
        // The count goes down only on a match, because && skips it otherwise. With nth 1 the first
        // match is passed over and the second returned.
        if (digest.find('\0') == at && nth-- == 0) return password;
    }
}

/// The server side of a handshake: a connection that knows one account's password, and its channel.
struct Server {
    // The lookup is a plain function without access to the Server, so the password is static. It
    // must be set before the handshake starts.
    static inline std::string password;

    static int32_t lookUp(IVemroAV*, const char* account, char* out, uint32_t room) {
        // The account arrives here without the "AUTHPWD_" that the client's identity carries.
        if (std::strcmp(account, "viewer") != 0) return -1;
        std::snprintf(out, room, "%s", password.c_str());
        return 0;
    }

    explicit Server(int32_t sid) {
        IVemroAV* av = nullptr;
        EXPECT_EQ(AVConnectionNew(AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 1, sid, kAvChannel, nullptr, nullptr,
                                  nullptr, 0, &av),
                  0);
        conn = avConnOf(av);
        conn->serverPasswordAuthFn = lookUp;
        EXPECT_EQ(ServerDTLSChannelNew(sid, kAvChannel, nullptr, ServerPSKAuthCallBackFn, conn, &channel), 0);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        // The channel goes first, since its key callback was given the connection as argument.
        DTLSChannelRelease(channel);
        AVConnectionRelease(conn);
    }

    AVConn* conn = nullptr;
    IVemroChannel* channel = nullptr;
};

IVemroChannel* clientChannel(int32_t sid, const char* account, const std::string& password) {
    char identity[kDtlsIdentitySize];
    char key[kDtlsKeySize + 1];
    EXPECT_EQ(AVPrepareIdentity(account, sid, AV_AUTH_PASSWORD, identity, sizeof identity), 0);
    EXPECT_EQ(AVPreparePsk(password.c_str(), sid, AV_AUTH_PASSWORD, key), 0);
    IVemroChannel* channel = nullptr;
    EXPECT_EQ(ClientDTLSChannelNew(sid, kAvChannel, identity, key, nullptr, &channel), 0);
    return channel;
}

int32_t connect(IVemroChannel* channel, uint32_t seconds = 10) {
    channel->ops.SetConnectTimeout(channel, seconds);
    return channel->ops.Connect(channel);
}

/// The next datagram that the channel reads, or its error. A plain channel answers a read that found
/// nothing yet with a time-out, which says nothing of a datagram still on its way.
std::string readFrom(IVemroChannel* channel) {
    char buffer[PELX_MAX_PACKET_SIZE];
    int32_t size = 0;
    // Both 0 and a time-out mean that nothing has come yet, so polling goes on. If it gives up,
    // the last code ends up in the text, and a failed comparison shows it.
    const bool came = eventually([&] {
        size = channel->ops.Read(channel, buffer, sizeof buffer);
        return size != 0 && size != PELX_ER_TIMEOUT;
    });
    return came && size > 0 ? std::string(buffer, static_cast<size_t>(size))
                            : "error " + std::to_string(size);
}

TEST(AvDtlsChannel, HandshakesWithTheKeyThatBothSidesDerive) {
    const struct {
        const char* name;
        const char* account;
        std::string serverPassword;
        std::string clientPassword;
        int32_t server;
        int32_t client;
    } cases[] = {
        {"password", "viewer", "secret", "secret", 0, 0},
        {"digest with a zero byte", "viewer", passwordWithZeroAt(5), passwordWithZeroAt(5), 0, 0},
        {"digest that begins with a zero byte", "viewer", passwordWithZeroAt(0), passwordWithZeroAt(0), 0, 0},
        {"another password whose digest begins with a zero byte", "viewer", passwordWithZeroAt(0),
         passwordWithZeroAt(0, 1), PELX_sCHL_ERROR_WRONG_PWD, PELX_sCHL_ERROR_WRONG_PWD},
        {"wrong password", "viewer", "secret", "guess", PELX_sCHL_ERROR_WRONG_PWD, PELX_sCHL_ERROR_WRONG_PWD},
        {"unknown account", "stranger", "secret", "secret", PELX_sCHL_ERROR_AUTH_FAIL,
         PELX_sCHL_ERROR_AUTH_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionPair pair;
        Server server(pair.a.sid);
        Server::password = c.serverPassword;
        IVemroChannel* client = clientChannel(pair.b.sid, c.account, c.clientPassword);
        // Each side's Connect waits for the other's messages, so the server's has to run on a
        // thread of its own.
        auto accepted = std::async(std::launch::async, [&] { return connect(server.channel); });
        EXPECT_EQ(connect(client), c.client);
        EXPECT_EQ(accepted.get(), c.server);
        if (c.server == 0) {
            // The server keeps the bare account, while the client's channel answers with the whole
            // identity, prefix included.
            EXPECT_STREQ(server.conn->account_or_identity, c.account);
            EXPECT_STREQ(client->ops.GetAccount(client), (std::string("AUTHPWD_") + c.account).c_str());
            EXPECT_EQ(client->ops.Write(client, "through", 7), 7);
            EXPECT_EQ(readFrom(server.channel), "through");
            EXPECT_EQ(server.channel->ops.Write(server.channel, "back", 4), 4);
            EXPECT_EQ(readFrom(client), "back");
        }
        DTLSChannelRelease(client);
    }
}

TEST(AvDtlsChannel, AnotherThreadEndsAHandshakeThatWaitsWhileReadsGoOn) {
    SessionPair pair;
    Server server(pair.a.sid);
    std::atomic<bool> reading{true};
    // The read thread reads while the handshake is tried again and shut, and must never meet a freed one.
    std::thread reader([&] {
        char buffer[64];
        while (reading) server.channel->ops.Read(server.channel, buffer, sizeof buffer);
    });

    // With no time to wait and no client this attempt fails at once, so the next one is a retry on
    // the same channel.
    EXPECT_NE(connect(server.channel, 0), 0) << "no client";
    const auto start = Clock::now();
    auto waiting = std::async(std::launch::async, [&] { return connect(server.channel, 60); });
    // Still waiting after 300 ms, the handshake is known to be under way when Disconnect comes
    // from this thread.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(server.channel->ops.Disconnect(server.channel), 0);
    EXPECT_EQ(waiting.get(), PELX_ER_TIMEOUT);
    // The result is a time-out either way; that it came long before the 60 seconds shows that
    // Disconnect caused it.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(connect(server.channel, 60), PELX_ER_TIMEOUT) << "a shut channel starts no handshake";

    // The reader uses the server's channel by reference, so it must be joined before the Server is
    // destroyed. The checks above are EXPECTs, which do not return early and so cannot skip the
    // join.
    reading = false;
    reader.join();
}

TEST(AvPlainChannel, TellsADtlsDatagramAndConsumesIt) {
    StartedCore core;
    WiredSession session(core);
    IVemroChannel* channel = nullptr;
    ASSERT_EQ(PELXChannelNew(0, session.sid, kAvChannel, &channel), 0);
    EXPECT_EQ(channel->ops.Connect(channel), 0);
    EXPECT_EQ(PELX_Session_Channel_Check_ON_OFF(session.sid, kAvChannel), 1);
    char buffer[64];
    EXPECT_EQ(channel->ops.Read(channel, buffer, sizeof buffer), PELX_ER_TIMEOUT);

    lab::Packet dtls = session.data("\x16\xfe\xfd handshake", kAvChannel);
    // The packet's data type travels in this header field.
    dtls.header.Reserved = PELX_DTLS_DATA;
    session.send(dtls);
    int32_t result = 0;
    EXPECT_TRUE(eventually(
        [&] { return (result = channel->ops.Read(channel, buffer, sizeof buffer)) != PELX_ER_TIMEOUT; }));
    EXPECT_EQ(result, AV_ER_INTERNAL_GET_DTLS_DATA);
    // Had the DTLS datagram stayed queued, this read would give the same error again and the plain
    // one behind it would never be reached.
    EXPECT_EQ(channel->ops.Read(channel, buffer, sizeof buffer), PELX_ER_TIMEOUT) << "consumed";

    session.send(session.data("plain", kAvChannel));
    EXPECT_EQ(readFrom(channel), "plain");
    EXPECT_EQ(channel->ops.Write(channel, "out", 3), 3);
    EXPECT_EQ(session.peer.waitFor(MSG_P2P_PACKET_C2D)->payload(), "out");
    EXPECT_EQ(channel->ops.GetAccount(channel), nullptr);
    PELXChannelRelease(channel);
}

TEST(AvPlainChannel, ReplacesADtlsChannelWithThePlainOneOfTheSamePair) {
    IVemroChannel* none = nullptr;
    EXPECT_EQ(ReplaceDTLSChannelWithPELXChannel(nullptr), -1);
    EXPECT_EQ(ReplaceDTLSChannelWithPELXChannel(&none), -1);

    StartedCore core;
    // No handshake is needed: the test compares only what the channel object answers, so nothing
    // has to exist at session 7.
    IVemroChannel* channel = clientChannel(7, "viewer", "secret");
    ASSERT_NE(channel, nullptr);
    EXPECT_NE(channel->ops.GetPassword(channel), nullptr);
    // The new channel comes back through the same pointer, so the release at the end is the one
    // for plain channels.
    ASSERT_EQ(ReplaceDTLSChannelWithPELXChannel(&channel), 0);
    EXPECT_EQ(channel->ops.GetSID(channel), 7);
    EXPECT_EQ(channel->ops.GetChID(channel), kAvChannel);
    EXPECT_EQ(channel->ops.GetRole(channel), 0);
    EXPECT_EQ(channel->ops.GetPassword(channel), nullptr);
    PELXChannelRelease(channel);
}

}  // namespace
