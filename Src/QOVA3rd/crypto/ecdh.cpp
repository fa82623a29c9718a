// Key agreement on the curve P-256, and the forms in which its keys travel.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "allocation.h"
#include "crypto_log.h"
#include "pem.h"

struct ec_keys_t {
    pelx::KeyHandle keys_inner;
};

struct ec_pubkey_t {
    pelx::KeyHandle pubkey_inner;
};

namespace {

constexpr size_t kSecretBytes = 32;

int32_t failed(const char* step) {
    const pelx::OpenSslError error;
    LOG_E("%s error %s", step, error.text);
    return QOVA3rd_ER_FAILED;
}

void printFailure(const char* text) {
    perror(text);
    ERR_clear_error();
}

/// Null for a key of any other kind. A curve that was spelt out is written by its name from now on,
/// so that no key outgrows the buffers that callers give without a size.
pelx::KeyHandle onlyP256(pelx::KeyHandle key) {
    char curve[sizeof(SN_X9_62_prime256v1)];
    const bool usable = key && EVP_PKEY_get_group_name(key.get(), curve, sizeof(curve), nullptr) == 1 &&
                        std::strcmp(curve, SN_X9_62_prime256v1) == 0 &&
                        EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING,
                                                       OSSL_PKEY_EC_ENCODING_GROUP) == 1;
    return usable ? std::move(key) : nullptr;
}

template <class Holder>
Holder* hold(pelx::KeyHandle key) {
    return pelx::create<Holder>(Holder{std::move(key)});
}

/// Into `*der`, or into a new buffer of OpenSSL's when that is null. The length, or not positive.
int writeDer(const EVP_PKEY* key, uint8_t** der) {
    if (*der == nullptr) return i2d_PUBKEY(key, der);
    const int length = i2d_PUBKEY(key, nullptr);
    if (length <= 0 || length > QOVA3rd_ECDH_DER_SIZE) return 0;
    uint8_t* cursor = *der;  // OpenSSL moves it past what it writes
    return i2d_PUBKEY(key, &cursor);
}

}  // namespace

QOVA_EC_KEYS* QOVA3rdECDHCreateKeyPair() {
    pelx::KeyHandle key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1));
    if (key) return hold<QOVA_EC_KEYS>(std::move(key));
    failed("EVP_PKEY_Q_keygen");
    return nullptr;
}

QOVA_EC_KEYS* QOVA3rdECDHDecodePrivKeyFromPEM(const char* pem) {
    pelx::KeyHandle key = onlyP256(pelx::readPemKey(pem, PRIVATE_KEY));
    if (key) return hold<QOVA_EC_KEYS>(std::move(key));
    printFailure("Fail to read PEM key");
    return nullptr;
}

int32_t QOVA3rdECDHEncodePubKeyDER(const QOVA_EC_KEYS* keys, uint8_t** der) {
    const int length = keys != nullptr ? writeDer(keys->keys_inner.get(), der) : 0;
    if (length > 0) return length;
    *der = nullptr;
    return failed("i2d_PUBKEY");
}

QOVA_EC_PUBKEY* QOVA3rdECDHDecodePubKeyFromDER(const uint8_t* der, int32_t length) {
    if (der == nullptr || length <= 0) return nullptr;
    pelx::KeyHandle key = onlyP256(pelx::KeyHandle(d2i_PUBKEY(nullptr, &der, length)));
    if (key) return hold<QOVA_EC_PUBKEY>(std::move(key));
    failed("d2i_PUBKEY");
    return nullptr;
}

int32_t QOVA3rdECDHPubKeyPEM2DER(const char* pem, uint8_t* der) {
    const pelx::KeyHandle key = onlyP256(pelx::readPemKey(pem, PUBLIC_KEY));
    if (!key) {
        printFailure("Fail to read PEM key.");
        return QOVA3rd_ER_FAILED;
    }
    const int length = der != nullptr ? writeDer(key.get(), &der) : 0;
    if (length > 0) return length;
    printFailure("Fail to write DER key.");
    return QOVA3rd_ER_FAILED;
}

int32_t QOVA3rdECDHDecodeSecret(const QOVA_EC_KEYS* own, const QOVA_EC_PUBKEY* peer, uint8_t** secret) {
    if (own == nullptr || peer == nullptr) return QOVA3rd_ER_FAILED;
    size_t length = kSecretBytes;
    auto shared = pelx::makeBlock<uint8_t>(length);
    const pelx::KeyContextHandle context(EVP_PKEY_CTX_new(own->keys_inner.get(), nullptr));
    const bool derived = shared && context && EVP_PKEY_derive_init(context.get()) > 0 &&
                         EVP_PKEY_derive_set_peer(context.get(), peer->pubkey_inner.get()) > 0 &&
                         EVP_PKEY_derive(context.get(), shared.get(), &length) > 0;
    if (!derived) return failed("EVP_PKEY_derive");
    *secret = shared.release();
    return static_cast<int32_t>(length);
}

void QOVA3rdECDHKeysFree(QOVA_EC_KEYS* keys) {
    pelx::destroy(keys);
}

void QOVA3rdECDHPubKeyFree(QOVA_EC_PUBKEY* key) {
    pelx::destroy(key);
}
