// AES-256-CBC and AES-128-GCM, each over one whole message.
#include "QOVA3rdEncrypt.h"
#include "crypto_log.h"
#include "openssl_handles.h"

namespace {

constexpr int32_t kTagBytes = 16;

struct Message {
    const void* data;
    int32_t length;
    const void* aad = nullptr;
    int32_t aadLength = 0;

    bool valid() const {
        return length >= 0 && length <= INT32_MAX - QOVA3rd_AES_OVERHEAD && aadLength >= 0 &&
               (data != nullptr || length == 0) && (aad != nullptr || aadLength == 0);
    }
};

/// The names by which the log tells the steps of a direction.
struct Direction {
    QOVA3rdOpType operation;
    const char* init;
    const char* updateAad;
    const char* update;
    const char* finish;
};

constexpr Direction kEncrypt{ENCRYPT, "EVP_EncryptInit_ex", "EVP_EncryptUpdate aad", "EVP_EncryptUpdate",
                             "EVP_EncryptFinal_ex"};
constexpr Direction kDecrypt{DECRYPT, "EVP_DecryptInit_ex", "EVP_DecryptUpdate aad", "EVP_DecryptUpdate",
                             "EVP_DecryptFinal_ex"};

const EVP_CIPHER* GetAESCipher(QOVA3rdAESType type) {
    return type == QOVA3rd_AES128_GCM ? EVP_aes_128_gcm() : EVP_aes_256_cbc();
}

const uint8_t* asBytes(const void* data) {
    return static_cast<const uint8_t*>(data);
}

/// One message's way through a cipher. A step that fails says so in the log.
class CipherRun {
public:
    CipherRun(const Direction& direction, void* output)
        : direction_(direction), output_(static_cast<uint8_t*>(output)) {}

    bool start(QOVA3rdAESType type, const void* key, const void* iv) {
        if (key == nullptr || iv == nullptr || output_ == nullptr) return false;
        context_.reset(EVP_CIPHER_CTX_new());
        return check("EVP_CIPHER_CTX_new", context_ != nullptr) &&
               check(direction_.init,
                     EVP_CipherInit_ex(context_.get(), GetAESCipher(type), nullptr, asBytes(key), asBytes(iv),
                                       direction_.operation == ENCRYPT));
    }

    bool update(const Message& message) {
        int ignored = 0;
        if (message.aadLength > 0 &&
            !check(direction_.updateAad, EVP_CipherUpdate(context_.get(), nullptr, &ignored,
                                                          asBytes(message.aad), message.aadLength))) {
            return false;
        }
        return check(direction_.update, EVP_CipherUpdate(context_.get(), output_, &length_,
                                                         asBytes(message.data), message.length));
    }

    bool finish() {
        int last = 0;
        if (!check(direction_.finish, EVP_CipherFinal_ex(context_.get(), output_ + length_, &last))) {
            // What did not pass its check must not reach a caller who overlooks the result.
            OPENSSL_cleanse(output_, length_);
            return false;
        }
        length_ += last;
        return true;
    }

    bool expectTag(const uint8_t* tag) {
        return exchangeTag(EVP_CTRL_GCM_SET_TAG, const_cast<uint8_t*>(tag));
    }

    bool appendTag() {
        if (!exchangeTag(EVP_CTRL_GCM_GET_TAG, output_ + length_)) return false;
        length_ += kTagBytes;
        return true;
    }

    int32_t length() const { return length_; }

private:
    static bool check(const char* step, int result) {
        if (result > 0) return true;
        const pelx::OpenSslError error;
        LOG_E("%s error %s", step, error.text);
        return false;
    }

    bool exchangeTag(int command, uint8_t* tag) {
        return check("EVP_CIPHER_CTX_ctrl", EVP_CIPHER_CTX_ctrl(context_.get(), command, kTagBytes, tag));
    }

    const Direction& direction_;
    uint8_t* output_;
    int length_ = 0;
    pelx::CipherContextHandle context_;
};

int32_t AESEncryptInner(QOVA3rdAESType type, const Message& message, const void* key, const void* iv,
                        void* ciphertext) {
    const bool tagged = type == QOVA3rd_AES128_GCM;
    CipherRun run(kEncrypt, ciphertext);
    const bool done = message.valid() && run.start(type, key, iv) && run.update(message) && run.finish() &&
                      (!tagged || run.appendTag());
    return done ? run.length() : QOVA3rd_ER_FAILED;
}

int32_t AESDecryptInner(QOVA3rdAESType type, Message message, const void* key, const void* iv,
                        void* plaintext) {
    const bool tagged = type == QOVA3rd_AES128_GCM;
    if (!message.valid() || (tagged && message.length <= kTagBytes)) {
        LOG_E("Invalid ciphertext_len[%d]", message.length);
        return QOVA3rd_ER_FAILED;
    }
    if (tagged) message.length -= kTagBytes;
    CipherRun run(kDecrypt, plaintext);
    const bool done = run.start(type, key, iv) &&
                      (!tagged || run.expectTag(asBytes(message.data) + message.length)) &&
                      run.update(message) && run.finish();
    return done ? run.length() : QOVA3rd_ER_FAILED;
}

int32_t refuseType(QOVA3rdAESType type) {
    LOG_E("AES Type[%d] not support.", static_cast<int>(type));
    return QOVA3rd_ER_FAILED;
}

}  // namespace

int32_t QOVA3rdAESEncrypt(QOVA3rdAESType type, const void* plaintext, int32_t length, const void* key,
                          const void* iv, void* ciphertext) {
    if (type != QOVA3rd_AES256_CBC) return refuseType(type);
    return AESEncryptInner(type, {plaintext, length}, key, iv, ciphertext);
}

int32_t QOVA3rdAESDecrypt(QOVA3rdAESType type, const void* ciphertext, int32_t length, const void* key,
                          const void* iv, void* plaintext) {
    if (type != QOVA3rd_AES256_CBC) return refuseType(type);
    return AESDecryptInner(type, {ciphertext, length}, key, iv, plaintext);
}

int32_t QOVA3rdAESEncryptEx(QOVA3rdAESType type, const void* plaintext, int32_t length, const void* aad,
                            int32_t aadLength, const void* key, const void* iv, void* ciphertext) {
    if (type != QOVA3rd_AES128_GCM) return refuseType(type);
    return AESEncryptInner(type, {plaintext, length, aad, aadLength}, key, iv, ciphertext);
}

int32_t QOVA3rdAESDecryptEx(QOVA3rdAESType type, const void* ciphertext, int32_t length, const void* aad,
                            int32_t aadLength, const void* key, const void* iv, void* plaintext) {
    if (type != QOVA3rd_AES128_GCM) return refuseType(type);
    return AESDecryptInner(type, {ciphertext, length, aad, aadLength}, key, iv, plaintext);
}
