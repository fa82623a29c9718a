#include "wire/identity.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "qova_platform_inline.h"

namespace {

// Not <cctype>: what a peer accepts must not depend on the application's locale.
bool isLowerCase(char c) {
    return c >= 'a' && c <= 'z';
}

bool isLetterOrDigit(char c) {
    return isLowerCase(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// Stops at a terminator, so the text may be shorter than the count.
bool beginsWithLettersOrDigits(const char* text, size_t count) {
    if (text == nullptr) return false;
    for (size_t i = 0; i < count; ++i) {
        if (!isLetterOrDigit(text[i])) return false;
    }
    return true;
}

}  // namespace

void RandomIDValueUpdate(ClientRandomID* id, ClientRandomIDVersion version, uint32_t randomID,
                         uint32_t partialMAC) {
    if (id == nullptr) return;
    if (version == RANDOM_ID_64_BYTES) *id = {randomID, partialMAC};
    if (version == RANDOM_ID_16_BYTES) *id = {randomID & UINT16_MAX, 0};
    id->eVersion = version;
}

bool RandomIDCompare(const ClientRandomID& a, const ClientRandomID& b) {
    if (a.eVersion != b.eVersion || a.nRandomID != b.nRandomID) return false;
    return a.isLong() ? a.nPartialMACAddr == b.nPartialMACAddr : a.eVersion == RANDOM_ID_16_BYTES;
}

uint16_t GenShortRandomID() {
    const auto sum = static_cast<uint64_t>(qova_platform_GetTimeSec() + qova_platform_rand());
    return std::max<uint16_t>(static_cast<uint16_t>(sum % UINT16_MAX), 1);
}

int32_t Check_ID_TheSame(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strncmp(a, b, PELX_UID_LENGTH) == 0 ? 0 : -1;
}

bool IsUIDFormatValid(const char* uid) {
    return beginsWithLettersOrDigits(uid, PELX_UID_LENGTH);
}

bool PELXCheckAuthKeyIsValid(const char* key) {
    return beginsWithLettersOrDigits(key, PELX_AUTH_KEY_LENGTH);
}

bool pelx::sameKey(const char* a, const char* b) {
    return CRYPTO_memcmp(a, b, PELX_AUTH_KEY_LENGTH) == 0;
}

char pelx::upperCase(char c) {
    return isLowerCase(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

void pelx::storeUid(char* to, const char* uid) {
    *std::transform(uid, uid + PELX_UID_LENGTH, to, upperCase) = '\0';
}
