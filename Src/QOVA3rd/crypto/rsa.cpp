// Raw RSA, block by block, with keys in PEM text.
#include <openssl/rsa.h>

#include "allocation.h"
#include "bytes.h"
#include "crypto_log.h"
#include "pem.h"

namespace {

/// Without padding, encryption and decryption are the same arithmetic: all that matters is which
/// exponent is applied.
struct Exponent {
    decltype(&EVP_PKEY_encrypt_init) init;
    decltype(&EVP_PKEY_encrypt) apply;
};

constexpr Exponent kPublicExponent{EVP_PKEY_encrypt_init, EVP_PKEY_encrypt};
constexpr Exponent kPrivateExponent{EVP_PKEY_decrypt_init, EVP_PKEY_decrypt};

pelx::KeyHandle readRsaKey(const char* pem, QOVA3rdKeyType keyType) {
    pelx::KeyHandle key = pelx::readPemKey(pem, keyType);
    if (key && EVP_PKEY_is_a(key.get(), "RSA") && EVP_PKEY_get_size(key.get()) > 0) return key;
    const pelx::OpenSslError error;
    LOG_E("Read bio error [%s]", error.text);
    return nullptr;
}

/// Positive when every block is done, else the result of the step that failed.
int transformBlocks(EVP_PKEY* key, const Exponent& exponent, pelx::Bytes input, uint8_t* output) {
    const size_t blockSize = EVP_PKEY_get_size(key);
    const pelx::KeyContextHandle context(EVP_PKEY_CTX_new(key, nullptr));
    const auto block = pelx::makeBlock<uint8_t>(blockSize);
    if (!context || !block) return 0;

    int result = exponent.init(context.get());
    if (result > 0) result = EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_NO_PADDING);
    for (size_t offset = 0; result > 0 && offset < input.size(); offset += blockSize) {
        pelx::copyBytes({block.get(), blockSize}, input.subspan(offset));
        size_t written = blockSize;
        result = exponent.apply(context.get(), output + offset, &written, block.get(), blockSize);
        OPENSSL_cleanse(block.get(), blockSize);  // also the zeros that fill up a short last block
    }
    return result;
}

int32_t PerformRSA(QOVA3rdOpType operation, const char* pem, QOVA3rdKeyType keyType, pelx::Bytes input,
                   pelx::MutableBytes output) {
    const pelx::KeyHandle key = readRsaKey(pem, keyType);
    if (!key) return QOVA3rd_ER_FAILED;

    const size_t blockSize = EVP_PKEY_get_size(key.get());
    const size_t needed = (input.size() + blockSize - 1) / blockSize * blockSize;
    if (needed > output.size() || needed > INT32_MAX) {
        LOG_E("outbuf_len[%zu] must be larger than [%zu]\n", output.size(), needed);
        return QOVA3rd_ER_FAILED;
    }

    const Exponent& exponent = keyType == PUBLIC_KEY ? kPublicExponent : kPrivateExponent;
    const int result = transformBlocks(key.get(), exponent, input, output.data());
    if (result <= 0) {
        const pelx::OpenSslError error;
        LOG_E("RSAOperation Fail ret[%d] op_type[%u] key_type[%u] error[%s]\n", result, operation, keyType,
              error.text);
        return QOVA3rd_ER_FAILED;
    }
    return static_cast<int32_t>(needed);
}

}  // namespace

int32_t QOVA3rdRSABlockSize(const char* pem, QOVA3rdKeyType keyType) {
    const pelx::KeyHandle key = readRsaKey(pem, keyType);
    return key ? EVP_PKEY_get_size(key.get()) : QOVA3rd_ER_FAILED;
}

int32_t QOVA3rdRSAEncrypt(const char* pem, QOVA3rdKeyType keyType, const void* input, uint32_t length,
                          void* output, uint32_t outputSize) {
    return PerformRSA(ENCRYPT, pem, keyType, pelx::bytesAt(input, length),
                      pelx::mutableBytesAt(output, outputSize));
}

int32_t QOVA3rdRSADecrypt(const char* pem, QOVA3rdKeyType keyType, const void* input, uint32_t length,
                          void* output, uint32_t outputSize) {
    return PerformRSA(DECRYPT, pem, keyType, pelx::bytesAt(input, length),
                      pelx::mutableBytesAt(output, outputSize));
}
