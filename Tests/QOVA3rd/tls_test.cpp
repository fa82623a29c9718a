#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <csignal>
#include <future>
#include <string>

#include "QOVASSL.h"
#include "Support/waiting.h"
#include "openssl_handles.h"

namespace {

using std::string;

constexpr int32_t kAgain = -TERROR_EAGAIN;
constexpr int32_t kBroken = -TERROR_EPROTO;

/// Far more steps than any handshake has flights.
constexpr int kHandshakeSteps = 10;

struct End {
    pelx::Descriptor socket;
    pelx::Handle<QOVASSL, QOVASSL_Delete> session;
    string key = "a shared secret";
    string identitySeen;

    void open(int fd, decltype(&QOVASSL_CTX_Server_New) newContext) {
        socket.reset(fd);
        QOVASSL_CTX* context = nullptr;
        QOVASSL* made = nullptr;
        ASSERT_EQ(newContext(&context), 0);
        ASSERT_EQ(QOVASSL_new(context, &made), 0);
        session.reset(made);
        QOVASSL_CTX_Delete(context);  // as when a listener ends before the peers that it accepted
        ASSERT_EQ(QOVASSL_set_fd(made, fd), 0);
    }

    uint32_t giveKey(uint8_t* psk, uint32_t size) const {
        return key.copy(reinterpret_cast<char*>(psk), size);
    }
};

struct Tls : testing::Test {
    End server;
    End client;
    int32_t accepted = kAgain;
    int32_t connected = kAgain;

    void SetUp() override {
        int sockets[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sockets), 0);
        server.open(sockets[0], QOVASSL_CTX_Server_New);
        client.open(sockets[1], QOVASSL_CTX_Client_New);
        QOVASSL_set_psk_server_callback(server.session.get(), serverKey, &server);
        QOVASSL_set_psk_client_callback(client.session.get(), clientKey, &client);
    }

    static uint32_t serverKey(void* args, QOVASSL* session, const char* identity, uint8_t* psk,
                              uint32_t size) {
        auto* end = static_cast<End*>(args);
        EXPECT_EQ(session, end->session.get());
        end->identitySeen = identity;
        return end->giveKey(psk, size);
    }

    static uint32_t clientKey(void* args, QOVASSL*, const char*, char* identity, uint32_t identitySize,
                              uint8_t* psk, uint32_t size) {
        snprintf(identity, identitySize, "viewer");
        return static_cast<End*>(args)->giveKey(psk, size);
    }

    bool shakeHands() {
        accepted = connected = kAgain;
        for (int i = 0; i < kHandshakeSteps; ++i) {
            if (connected == kAgain) connected = QOVASSL_connect(client.session.get());
            if (accepted == kAgain) accepted = QOVASSL_accept(server.session.get());
        }
        return accepted == 0 && connected == 0;
    }

    /// The client's result against a server with a certificate, and with the key too if asked.
    int32_t connectToForeignServer(int version, bool knowsKey) {
        SetUp();
        const pelx::KeyHandle key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        const pelx::Handle<X509, X509_free> certificate(X509_new());
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
        X509_set_pubkey(certificate.get(), key.get());
        X509_sign(certificate.get(), key.get(), EVP_sha256());

        const pelx::SslContextHandle context(SSL_CTX_new(TLS_server_method()));
        const pelx::SslHandle ssl(SSL_new(context.get()));
        SSL_set_cipher_list(ssl.get(), "ALL:@SECLEVEL=0");
        SSL_set_min_proto_version(ssl.get(), version);
        SSL_set_max_proto_version(ssl.get(), version);
        EXPECT_EQ(SSL_use_cert_and_key(ssl.get(), certificate.get(), key.get(), nullptr, 1), 1);
        SSL_set_fd(ssl.get(), server.socket.get());
        SSL_set_app_data(ssl.get(), &server);
        if (knowsKey) {
            SSL_set_psk_server_callback(ssl.get(), [](SSL* self, const char*, uint8_t* psk, unsigned size) {
                return static_cast<End*>(SSL_get_app_data(self))->giveKey(psk, size);
            });
        }

        int32_t result = kAgain;
        for (int i = 0; i < kHandshakeSteps && result == kAgain; ++i) {
            result = QOVASSL_connect(client.session.get());
            SSL_accept(ssl.get());
        }
        return result;
    }
};

TEST_F(Tls, TheRightKeyOpensAStreamInBothDirections) {
    EXPECT_EQ(QOVASSL_accept(server.session.get()), kAgain);
    ASSERT_TRUE(shakeHands());
    EXPECT_EQ(server.identitySeen, "viewer");

    for (const auto& [from, to] : {std::pair(&client, &server), std::pair(&server, &client)}) {
        char text[8] = {};
        ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);  // left behind by someone else on this thread
        EXPECT_EQ(QOVASSL_read(to->session.get(), text, 7), kAgain);
        EXPECT_EQ(QOVASSL_write(from->session.get(), "hello", 5), 5);
        EXPECT_EQ(QOVASSL_read(to->session.get(), text, 7), 5);
        EXPECT_STREQ(text, "hello");
    }
}

TEST_F(Tls, AWrongOrMissingKeyFailsOnBothSides) {
    const std::pair<string, string> cases[] = {{"one", "another"}, {"one", ""}, {"", "one"}, {"", ""}};
    for (const auto& keys : cases) {
        SetUp();
        std::tie(server.key, client.key) = keys;
        shakeHands();
        EXPECT_EQ(accepted, kBroken) << server.key << " and " << client.key;
        EXPECT_EQ(connected, kBroken) << server.key << " and " << client.key;
    }
}

TEST_F(Tls, TheClientTakesOnlyARecentServerThatProvesTheKey) {
    EXPECT_EQ(connectToForeignServer(TLS1_3_VERSION, true), 0);
    EXPECT_EQ(connectToForeignServer(TLS1_2_VERSION, true), 0);
    EXPECT_EQ(connectToForeignServer(TLS1_1_VERSION, true), kBroken);
    EXPECT_EQ(connectToForeignServer(TLS1_3_VERSION, false), kBroken);
    EXPECT_EQ(connectToForeignServer(TLS1_2_VERSION, false), kBroken);
}

TEST_F(Tls, AWriteWaitsUntilASlowReaderHasEverything) {
    ASSERT_TRUE(shakeHands());
    string sent(1 << 20, 0);
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i % 251);
    auto written = std::async(std::launch::async,
                              [&] { return QOVASSL_write(client.session.get(), sent.data(), sent.size()); });
    EXPECT_EQ(written.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    string received;
    EXPECT_TRUE(test::eventually([&] {
        char piece[10'000];
        const int32_t count = QOVASSL_read(server.session.get(), piece, sizeof(piece));
        if (count > 0) received.append(piece, count);
        return received.size() >= sent.size();
    }));
    server.socket.reset();
    EXPECT_EQ(written.get(), 1 << 20);
    EXPECT_TRUE(received == sent);
}

TEST_F(Tls, AVanishedPeerIsAnErrorAndNoSignal) {
    ASSERT_TRUE(shakeHands());
    signal(SIGPIPE, SIG_DFL);
    server.socket.reset();
    EXPECT_EQ(QOVASSL_write(client.session.get(), "x", 1), kBroken);
    char byte = 0;
    EXPECT_EQ(QOVASSL_read(client.session.get(), &byte, 1), kBroken);
}

}  // namespace
