// SHA-256 and HMAC-SHA1.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "QOVA3rdEncrypt.h"
#include "crypto_log.h"

int32_t QOVA3rdSHA256(const void* data, uint32_t length, void* result, uint32_t resultSize) {
    if (result == nullptr || resultSize < QOVA3rd_SHA256_SIZE) {
        LOG_E(" ERROR: result buffer is too small");
        return QOVA3rd_ER_FAILED;
    }
    if (EVP_Digest(data, length, static_cast<uint8_t*>(result), nullptr, EVP_sha256(), nullptr) != 1) {
        const pelx::OpenSslError error;
        LOG_E("EVP_Digest error %s", error.text);
        return QOVA3rd_ER_FAILED;
    }
    return 0;
}

int32_t QOVA3rdSHA1HMAC(const void* key, uint32_t keyLength, const void* data, uint32_t length, void* result,
                        uint32_t resultSize) {
    if (result == nullptr || resultSize < QOVA3rd_SHA1_SIZE) {
        LOG_E(" ERROR: result buffer is too small");
        return QOVA3rd_ER_FAILED;
    }
    if (keyLength > INT32_MAX) return QOVA3rd_ER_FAILED;
    if (keyLength == 0) key = "";  // to OpenSSL a null key is a missing one, not an empty one
    if (HMAC(EVP_sha1(), key, static_cast<int>(keyLength), static_cast<const uint8_t*>(data), length,
             static_cast<uint8_t*>(result), nullptr) == nullptr) {
        const pelx::OpenSslError error;
        LOG_E("HMAC error %s", error.text);
        return QOVA3rd_ER_FAILED;
    }
    return 0;
}
