// Keeps from OpenSSL the records that would make it end a healthy connection.
//
// DTLS should drop a record that fails its check, and mostly OpenSSL does. But with a CBC suite under
// encrypt-then-MAC, as our default is, it ends the connection for good. In the handshake that is how a wrong
// key is told. Later, one forged record would do it, or a late one of the channel's previous connection. So
// for those suites we check the MAC first (RFC 7366), at the price of a second HMAC for each record.
//
// A server that tries again after a wrong key would also take the client's last flight of the failed
// attempt, resent by the client's timer, for part of the new one, and fail it as a wrong key. OpenSSL keeps
// handshake messages that come early, so a server's handshake takes nothing until a client's first hello.
#pragma once

#include "bytes.h"
#include "openssl_handles.h"

namespace pelx {

class RecordFilter {
public:
    /// Before the handshake, in its role: OpenSSL knows a role only once the handshake has begun. The
    /// filter must not move from here on.
    void watch(SSL* ssl, bool server);

    /// After the handshake. False when memory ran out.
    [[nodiscard]] bool arm(SSL* ssl);

    /// Moves the records that may go to OpenSSL to the front of the datagram, and gives their length.
    size_t sift(MutableBytes datagram);

private:
    bool isAuthentic(Bytes record);
    bool isWantedInHandshake(Bytes record);

    /// A server's handshake begins with the client's hello; whatever comes first is a failed attempt's.
    bool awaitingClientHello_ = false;
    bool peerAskedForEncryptThenMac_ = false;
    bool handshakeDone_ = false;
    Handle<EVP_MAC_CTX, EVP_MAC_CTX_free> peerMac_;  ///< Null where OpenSSL needs no help.
};

}  // namespace pelx
