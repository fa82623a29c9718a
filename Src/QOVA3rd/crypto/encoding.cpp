// Base64 and XOR masking: they change how bytes look and keep nothing secret.
#include <openssl/evp.h>

#include <algorithm>
#include <string_view>

#include "QOVA3rdEncrypt.h"
#include "allocation.h"
#include "crypto_log.h"

namespace {

constexpr size_t kGroupBytes = 3;
constexpr size_t kGroupCharacters = 4;
constexpr size_t kMaxPadding = 2;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// The number of bytes that whole groups stand for; 0 unless they are Base64 from end to end.
/// OpenSSL alone would count the padding as data, wherever it stands.
size_t decodedLength(std::string_view text) {
    const std::string_view padding = text.substr(std::min(text.find_first_not_of(kAlphabet), text.size()));
    if (padding.size() > kMaxPadding || padding.find_first_not_of('=') != std::string_view::npos) return 0;
    return text.size() / kGroupCharacters * kGroupBytes - padding.size();
}

}  // namespace

int32_t QOVA3rdBase64Encode(const void* data, uint32_t length, char** text) {
    const size_t groups = (size_t{length} + kGroupBytes - 1) / kGroupBytes;
    auto encoded = pelx::makeBlock<uint8_t>(groups * kGroupCharacters + 1);
    if (!encoded) return QOVA_ER_MEM_INSUFFICIENT;
    const int count =
        EVP_EncodeBlock(encoded.get(), static_cast<const uint8_t*>(data), static_cast<int>(length));
    *text = reinterpret_cast<char*>(encoded.release());
    return count;
}

int32_t QOVA3rdBase64Decode(const char* text, uint32_t length, char** data) {
    if (length % kGroupCharacters != 0 || length > INT32_MAX) {
        LOG_E("invalid length");
        return QOVA_ER_INVALID_ARG;
    }
    auto decoded = pelx::makeBlock<uint8_t>(length / kGroupCharacters * kGroupBytes);
    if (!decoded) return QOVA_ER_MEM_INSUFFICIENT;
    const size_t count = decodedLength({text, length});
    if (count > 0) {
        EVP_DecodeBlock(decoded.get(), reinterpret_cast<const uint8_t*>(text), static_cast<int>(length));
    }
    *data = reinterpret_cast<char*>(decoded.release());
    return static_cast<int32_t>(count);
}

int32_t QOVA3rdXOR(const void* data, uint32_t length, const void* key, uint32_t keyLength, void* result,
                   uint32_t resultSize) {
    if (resultSize < length) {
        LOG_E("buffer size insufficient ");
        return QOVA3rd_ER_FAILED;
    }
    if (keyLength == 0 || length > INT32_MAX) return QOVA3rd_ER_FAILED;
    const auto* input = static_cast<const uint8_t*>(data);
    const auto* mask = static_cast<const uint8_t*>(key);
    auto* output = static_cast<uint8_t*>(result);
    for (uint32_t i = 0; i < length; ++i) output[i] = input[i] ^ mask[i % keyLength];
    return static_cast<int32_t>(length);
}
