/*
 * Sorts the records of an incoming datagram before OpenSSL reads them, in two phases that
 * handshakeDone_ separates. watch sets the role and hooks the peer's hello extensions; during the
 * handshake sift then drops application data and, on a server, whatever precedes a client's hello.
 * arm ends that phase: under encrypt-then-MAC it derives the peer's MAC key again from the master
 * secret, and sift checks each record with it. For other suites sift then passes datagrams whole.
 */
#include "record_filter.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

namespace pelx {
namespace {

/// Its numbers are big-endian.
struct RecordHeader {
    uint8_t type;
    uint8_t version[2];
    uint8_t epochAndNumber[8];
    uint8_t length[2];
};
static_assert(sizeof(RecordHeader) == DTLS1_RT_HEADER_LENGTH);

/// Whether the record opens a handshake: a client's hello, not yet under a key.
bool isClientHello(Bytes record) {
    ByteReader reader(record);
    const auto header = reader.read<RecordHeader>();
    const auto messageType = reader.read<uint8_t>();
    return reader.ok() && header.type == SSL3_RT_HANDSHAKE && header.epochAndNumber[0] == 0 &&
           header.epochAndNumber[1] == 0 && messageType == SSL3_MT_CLIENT_HELLO;
}

/// The whole record at the reader's position; empty when it is cut short.
Bytes takeRecord(ByteReader& reader) {
    const auto header = ByteReader(reader.rest()).read<RecordHeader>();
    // The header is peeked through a second reader, so this take starts at the record's first
    // byte. Length bytes 0x01 0x2C mean 300, so 313 bytes are taken. With fewer than 13 bytes left
    // the take fails whatever the header read gave, which ends the loop in sift.
    return reader.take(sizeof header + (header.length[0] << 8 | header.length[1]));
}

/// The suites from before TLS 1.2 name a hash that it replaced with SHA-256.
const EVP_MD* keyDigestOf(const SSL_CIPHER* suite) {
    const EVP_MD* named = SSL_CIPHER_get_handshake_digest(suite);
    return named != nullptr && EVP_MD_get_type(named) == NID_sha384 ? named : EVP_sha256();
}

/// The front of the connection's key block (RFC 5246, 6.3): the client's MAC key, then the server's.
bool deriveKeyBlock(SSL* ssl, MutableBytes block) {
    uint8_t secret[SSL_MAX_MASTER_KEY_LENGTH];
    const ScopeExit wipe([&] { OPENSSL_cleanse(secret, sizeof secret); });
    const size_t secretSize = SSL_SESSION_get_master_key(SSL_get_session(ssl), secret, sizeof secret);

    uint8_t seed[TLS_MD_KEY_EXPANSION_CONST_SIZE + 2 * SSL3_RANDOM_SIZE];
    ByteWriter writer(seed);
    writer.append(bytesAt(TLS_MD_KEY_EXPANSION_CONST, TLS_MD_KEY_EXPANSION_CONST_SIZE));
    // The server's random goes first, the reverse of the order for the master secret. Swapped, the
    // derived keys would not match the peer's.
    SSL_get_server_random(ssl, writer.claim(SSL3_RANDOM_SIZE).data(), SSL3_RANDOM_SIZE);
    SSL_get_client_random(ssl, writer.claim(SSL3_RANDOM_SIZE).data(), SSL3_RANDOM_SIZE);

    const KeyContextHandle prf(EVP_PKEY_CTX_new_id(EVP_PKEY_TLS1_PRF, nullptr));
    size_t size = block.size();
    return prf && EVP_PKEY_derive_init(prf.get()) > 0 &&
           EVP_PKEY_CTX_set_tls1_prf_md(prf.get(), keyDigestOf(SSL_get_current_cipher(ssl))) > 0 &&
           EVP_PKEY_CTX_set1_tls1_prf_secret(prf.get(), secret, static_cast<int>(secretSize)) > 0 &&
           EVP_PKEY_CTX_add1_tls1_prf_seed(prf.get(), seed, sizeof seed) > 0 &&
           EVP_PKEY_derive(prf.get(), block.data(), &size) > 0;
}

}  // namespace

void RecordFilter::watch(SSL* ssl, bool server) {
    awaitingClientHello_ = server;
    // OpenSSL has no call that tells whether encrypt-then-MAC was agreed on, but it shows the peer's hello.
    void (*onExtension)(SSL*, int, int, const unsigned char*, int,
                        void*) = [](SSL*, int, int type, const unsigned char*, int, void* self) {
        if (type != TLSEXT_TYPE_encrypt_then_mac) return;
        static_cast<RecordFilter*>(self)->peerAskedForEncryptThenMac_ = true;
    };
    SSL_callback_ctrl(ssl, SSL_CTRL_SET_TLSEXT_DEBUG_CB, reinterpret_cast<void (*)()>(onExtension));
    SSL_set_tlsext_debug_arg(ssl, this);
}

bool RecordFilter::arm(SSL* ssl) {
    handshakeDone_ = true;
    const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
    // A server's hello carries the extension only as its consent, but a client's is merely a
    // request, so the suite and our options decide too. An AEAD suite has no separate MAC to
    // check.
    const bool encryptThenMac = peerAskedForEncryptThenMac_ && SSL_CIPHER_is_aead(suite) == 0 &&
                                (SSL_get_options(ssl) & SSL_OP_NO_ENCRYPT_THEN_MAC) == 0;
    if (!encryptThenMac) return true;

    const EVP_MD* digest = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(suite));
    const Handle<EVP_MAC, EVP_MAC_free> hmac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
    if (digest == nullptr || !hmac) return false;
    peerMac_.reset(EVP_MAC_CTX_new(hmac.get()));

    uint8_t keys[2 * EVP_MAX_MD_SIZE];
    const ScopeExit wipe([&] { OPENSSL_cleanse(keys, sizeof keys); });
    const size_t keySize = EVP_MD_get_size(digest);
    // With SHA-1 each MAC key has 20 bytes: a server checks its client with bytes 0 to 19, a
    // client its server with bytes 20 to 39.
    const uint8_t* peerKey = SSL_is_server(ssl) != 0 ? keys : keys + keySize;
    char* digestName = const_cast<char*>(EVP_MD_get0_name(digest));
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                     OSSL_PARAM_construct_end()};
    return peerMac_ && deriveKeyBlock(ssl, keys) &&
           EVP_MAC_init(peerMac_.get(), peerKey, keySize, parameters) == 1;
}

size_t RecordFilter::sift(MutableBytes datagram) {
    if (handshakeDone_ && !peerMac_) return datagram.size();

    size_t kept = 0;
    ByteReader reader(datagram);
    for (Bytes record = takeRecord(reader); reader.ok(); record = takeRecord(reader)) {
        const bool wanted = handshakeDone_ ? isAuthentic(record) : isWantedInHandshake(record);
        if (!wanted) continue;
        // Source and target may overlap, and the target never lies past the record, so unread
        // records stay intact. Of records of 50, 60 and 40 bytes with the second refused, the
        // third moves from 110 to 50 and the result is 90.
        std::memmove(datagram.data() + kept, record.data(), record.size());
        kept += record.size();
    }
    return kept;
}

bool RecordFilter::isWantedInHandshake(Bytes record) {
    // Data that comes during the handshake may be the last connection's, and would pass for a wrong key.
    if (record[0] == SSL3_RT_APPLICATION_DATA) return false;
    // Once a hello has cleared the flag it stays cleared, and that hello itself already passes.
    if (awaitingClientHello_) awaitingClientHello_ = !isClientHello(record);
    return !awaitingClientHello_;
}

bool RecordFilter::isAuthentic(Bytes record) {
    EVP_MAC_CTX* mac = peerMac_.get();
    const size_t macSize = EVP_MAC_CTX_get_mac_size(mac);
    ByteReader reader(record);
    const auto header = reader.read<RecordHeader>();
    // A shorter record would make the subtraction below wrap around.
    if (reader.remaining() < macSize) return false;
    const Bytes ciphertext = reader.take(reader.remaining() - macSize);

    uint8_t front[sizeof header];
    ByteWriter writer(front);
    // The MAC covers the number before the type and version, unlike the header's order, and a
    // length without the MAC: 96 in the header under a 32-byte MAC counts as 64.
    writer.write(header.epochAndNumber);
    writer.write(header.type);
    writer.write(header.version);
    writer.write(static_cast<uint8_t>(ciphertext.size() >> 8));
    writer.write(static_cast<uint8_t>(ciphertext.size()));

    uint8_t expected[EVP_MAX_MD_SIZE];
    size_t size = 0;
    // The null key restarts the context with the key that arm gave it.
    return EVP_MAC_init(mac, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac, front, sizeof front) == 1 &&
           EVP_MAC_update(mac, ciphertext.data(), ciphertext.size()) == 1 &&
           EVP_MAC_final(mac, expected, &size, sizeof expected) == 1 &&
           CRYPTO_memcmp(expected, reader.rest().data(), macSize) == 0;
}

}  // namespace pelx
