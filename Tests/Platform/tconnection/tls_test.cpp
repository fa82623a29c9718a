/*
 * Runs TLS with a pre-shared key between a client and a server that share one manager, so both
 * ends take turns on the same thread. The server is already listening when a test body starts; a
 * test that uses it sets its key or key callbacks before a client connects. connects() then waits
 * for the client's verdict, while the server's side is polled separately, as it may finish later.
 * The last test puts OpenSSL itself at the other end, with a certificate in place of the key.
 */
#include <openssl/ssl.h>

#include <cstring>

#include "fixture.h"

namespace test {
namespace {

class TlsConnection : public ConnectionTest {
protected:
    // The base class has made the manager and the initializer below has made the server before
    // this body runs.
    TlsConnection() { EXPECT_EQ(server.setup(kLoopback, 0), 0); }

    static void setKey(Probe& probe, const char* key) {
        EXPECT_EQ(LinuxTConnection_setAttribute(probe.connection, CONN_ATTR_PSK_PASSWORD, key), 0);
    }

    Probe& clientWithKey(const char* key) {
        Probe& client = make(CONN_TYPE_TCP, CONN_MODE_CLIENT, CONN_OPTION_SUPPORT_TLS);
        setKey(client, key);
        return client;
    }

    bool connects(Probe& client, uint16_t port) {
        EXPECT_EQ(client.setup(kLoopback, port), 0);
        // The counts are not cleared here, so an attempt needs a fresh client; an earlier success
        // would end the wait at once.
        EXPECT_TRUE(eventually([&] { return client.successes > 0 || client.failure != 0; }));
        return client.successes > 0;
    }

    Probe& server = make(CONN_TYPE_TCP, CONN_MODE_SERVER, CONN_OPTION_SUPPORT_TLS);
};

pelx::Handle<SSL_CTX, SSL_CTX_free> contextWithCertificate() {
    const pelx::Handle<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    const pelx::Handle<X509, X509_free> certificate(X509_new());
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_set_pubkey(certificate.get(), key.get());
    // Signed last, since the signature covers the dates and the key set above.
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    pelx::Handle<SSL_CTX, SSL_CTX_free> context(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references to certificate and key, so both handles may let go on
    // return.
    EXPECT_EQ(SSL_CTX_use_certificate(context.get(), certificate.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context.get(), key.get()), 1);
    return context;
}

TEST_F(TlsConnection, CarriesMoreThanTheSocketTakesAtOnceWithTheRightKey) {
    setKey(server, "secret");
    Probe& client = clientWithKey("secret");
    ASSERT_TRUE(connects(client, server.port));
    ASSERT_TRUE(eventually([&] { return server.successes == 1; }));

    std::string large(8 << 20, 'a');
    // Marks each 997th byte with the low byte of its position: 229 at 997, 202 at 1994. Lost,
    // repeated or swapped blocks would then differ from the original.
    for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>(i);
    // The reader is this same thread, so it cannot keep up.
    onManagerThread([&] {
        EXPECT_EQ(server.send(large), std::ssize(large));
        EXPECT_EQ(server.send("too soon"), 0);
    });
    EXPECT_TRUE(eventually([&] { return client.received() == large; }));

    conn::destroy(manager, client.connection);
    EXPECT_TRUE(eventually([&] { return server.error == CONN_ERR_REMOTE_CLOSED; }));
}

TEST_F(TlsConnection, DeliversARecordInSmallReadsAndKeepsBytesAcrossRetries) {
    setKey(server, "secret");
    // With one byte per read and everything kept, the record of 200 bytes leads to 200 calls that
    // hold 1, 2 and up to 200 bytes. After the first read the rest lies decrypted inside the TLS
    // library, where the socket no longer shows it as readable.
    conn::setMaxRecvSize(server.connection, 1);
    server.attach(server.connection, [&](auto...) { conn::keepRecvMessage(server.connection); });
    Probe& client = clientWithKey("secret");
    ASSERT_TRUE(connects(client, server.port));

    const std::string first(200, 'a');
    client.send(first);
    ASSERT_TRUE(eventually([&] { return server.calls().size() == first.size(); }));
    client.send("b");
    // The kept 200 bytes must still be there when the next record comes, which makes 201.
    EXPECT_TRUE(eventually([&] { return server.calls().back() == first + "b"; }));
}

TEST_F(TlsConnection, WrongOrMissingKeyFailsOnBothSidesAndAResetRecovers) {
    const std::pair<const char*, const char*> keys[] = {{"", ""}, {"secret", "guess"}};
    for (const auto& pair : keys) {
        setKey(server, pair.first);
        // The server serves both rounds, so the code left by the first would satisfy the wait of
        // the second.
        server.error = 0;
        Probe& client = clientWithKey(pair.second);
        EXPECT_FALSE(connects(client, server.port));
        EXPECT_EQ(client.failure, -TERROR_EPROTO);
        EXPECT_TRUE(eventually([&] { return server.error == -TERROR_EPROTO; }));
        (*manager)->resetConnection(manager, server.connection);
    }
    EXPECT_EQ(server.successes, 0);
    // The server still has the key of the last round, so after the reset a client with the same
    // key gets through.
    EXPECT_TRUE(connects(clientWithKey("secret"), server.port));
}

TEST_F(TlsConnection, KeyCallbacksChooseIdentityAndKey) {
    const pskServer_t serverKeys{[](TConnection*, void* key, const char* identity, uint8_t* out, uint32_t) {
                                     std::memcpy(out, key, 4);
                                     // The result is the length of the key, here the four bytes of
                                     // "open"; 0 means that there is no key for this identity.
                                     return std::string_view(identity) == "camera" ? 4U : 0U;
                                 },
                                 const_cast<char*>("open")};
    const pskClient_t clientKeys{
        [](TConnection*, void* key, const char*, char* identity, uint32_t size, uint8_t* out, uint32_t) {
            std::snprintf(identity, size, "camera");
            std::memcpy(out, key, 4);
            return 4U;
        },
        const_cast<char*>("open")};
    // The server knows just "open", so a connection shows that the client's callback took
    // precedence over this key.
    Probe& client = clientWithKey("not used");
    LinuxTConnection_setAttribute(server.connection, CONN_ATTR_PSK_SERVER_CALLBACK, &serverKeys);
    LinuxTConnection_setAttribute(client.connection, CONN_ATTR_PSK_CLIENT_CALLBACK, &clientKeys);
    EXPECT_TRUE(connects(client, server.port));
}

TEST_F(TlsConnection, HandshakeOfAnAcceptedPeerOutlivesItsServer) {
    setKey(server, "secret");
    const uint16_t port = server.port;
    // Destroys the listening server while the accepted peer's handshake is still to come.
    // exchange() empties the probe's reference, and the temporary it returns holds the connection
    // until destroy() is back.
    acceptOn(server, [&](Probe&) { conn::destroy(manager, std::exchange(server.connection, nullptr)); });
    Probe& client = clientWithKey("secret");
    ASSERT_TRUE(connects(client, port));
    Probe& accepted = awaitAccepted();
    client.send("hello");
    EXPECT_TRUE(eventually([&] { return accepted.received() == "hello"; }));
}

TEST_F(TlsConnection, ServerThatOnlyShowsACertificateIsRefused) {
    Peer listener(SOCK_STREAM);
    listen(listener.fd(), 1);
    Probe& client = clientWithKey("secret");
    ASSERT_EQ(client.setup(kLoopback, listener.port()), 0);

    const Peer impostor = listener.accept();
    // SSL_new() takes its own reference to the context, so the temporary handle may go at the end
    // of this line.
    const pelx::Handle<SSL, SSL_free> session(SSL_new(contextWithCertificate().get()));
    SSL_set_fd(session.get(), impostor.fd());
    // Blocks this thread while the client answers on the manager's thread. The handshake has to
    // fail here too, as the client does not accept a certificate in place of the key.
    EXPECT_NE(SSL_accept(session.get()), 1);
    EXPECT_TRUE(eventually([&] { return client.failure == -TERROR_EPROTO; }));
    EXPECT_EQ(client.successes, 0);
}

}  // namespace
}  // namespace test
