// The DTLS identity and key of an AV login, and the server's lookup of a client's key. The key callback
// runs on the thread that runs the server's handshake.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "channel/channel.h"
#include "connection/av_conn.h"
#include "pelx/crypto.h"
#include "qova_log.h"
#include "qova_platform.h"
#include "scope.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

constexpr std::string_view kPasswordPrefix = "AUTHPWD_";
constexpr std::string_view kTokenPrefix = "AUTHTKN_";
constexpr std::string_view kCloudPrefix = "AUTHORV_";
constexpr size_t kPrefixSize = 8;
/// The account part of an identity, which leaves room for the prefix and the terminator.
constexpr int kIdentityAccountMax = static_cast<int>(kDtlsIdentitySize - kPrefixSize - 1);

/// What the application's lookups may write, each with its terminator.
constexpr uint32_t kPasswordRoom = 257;
constexpr uint32_t kTokenRoom = 1025;
/// An account kept for the application holds this much at most, with its terminator.
constexpr size_t kAccountRoom = 256;

/// The application's secret for an identity, or no callback to ask.
int32_t lookUpSecret(AVConn* conn, const char* identity, char* secret) {
    constexpr int32_t kRefused = -1;
    const std::string_view name(identity);
    if (name.starts_with(kPasswordPrefix)) {
        if (conn->serverPasswordAuthFn == nullptr) return kRefused;
        const int32_t result =
            conn->serverPasswordAuthFn(&conn->avInterface.av, identity + kPrefixSize, secret, kPasswordRoom);
        if (std::memchr(secret, 0, kPasswordRoom) == nullptr) {
            LOG_E("ServerPSKAuthCallBackFn: CIRTICAL!! serverPasswordAuthFn MEMORY OVERWRITE!!");
            return kRefused;
        }
        return result;
    }
    if (name.starts_with(kTokenPrefix)) {
        if (conn->serverTokenAuthFn == nullptr) return kRefused;
        const int32_t result =
            conn->serverTokenAuthFn(&conn->avInterface.av, identity + kPrefixSize, secret, kTokenRoom);
        if (std::memchr(secret, 0, kTokenRoom) == nullptr) {
            LOG_E("ServerExAuthCheck: CIRTICAL!! MEMORY OVERWRITE!!");
            return kRefused;
        }
        return result;
    }
    if (name.starts_with(kCloudPrefix)) LOG_E("NOT SUPPORT ORVILA!!");
    return kRefused;
}

/// Keeps the account that logged in, within its room, in place of one that an earlier attempt left.
void keepAccount(AVConn* conn, const char* account) {
    const size_t length = strnlen(account, kAccountRoom - 1);
    auto* copy = static_cast<char*>(qova_platform_malloc(static_cast<int32_t>(length + 1)));
    if (copy != nullptr) {
        std::memcpy(copy, account, length);
        copy[length] = 0;
    }
    qova_platform_free(conn->account_or_identity);
    conn->account_or_identity = copy;
}

}  // namespace

int32_t AVPrepareIdentity(const char* account, int32_t /*SID*/, AvAuthType authType, char* out, size_t size) {
    if (out == nullptr || size == 0) return AV_ER_INVALID_ARG;
    out[0] = 0;
    const char* prefix = nullptr;
    switch (authType) {
        case AV_AUTH_PASSWORD:
            prefix = kPasswordPrefix.data();
            break;
        case AV_AUTH_TOKEN:
            prefix = kTokenPrefix.data();
            break;
        case AV_AUTH_ORVILA:
            return AV_ER_NOT_SUPPORTED;
        default:
            LOG_E("Unknown auth type %d", static_cast<int>(authType));
            return 0;
    }
    std::snprintf(out, std::min(size, kDtlsIdentitySize), "%s%.*s", prefix, kIdentityAccountMax,
                  account != nullptr ? account : "");
    return 0;
}

int32_t AVPreparePsk(const char* secret, int32_t /*SID*/, AvAuthType authType, char* out) {
    if (out == nullptr) return AV_ER_INVALID_ARG;
    std::memset(out, 0, kDtlsKeySize + 1);
    if (authType == AV_AUTH_ORVILA) return AV_ER_NOT_SUPPORTED;
    if (secret == nullptr) secret = "";
    uint8_t digest[kDtlsKeySize];
    uint8_t key[kDtlsKeySize];
    const auto forget = pelx::ScopeExit([&] {
        OPENSSL_cleanse(digest, sizeof digest);
        OPENSSL_cleanse(key, sizeof key);
    });
    const int32_t hashed =
        QOVA3rdSHA256(secret, static_cast<uint32_t>(std::strlen(secret)), digest, sizeof digest);
    if (hashed != 0) return hashed;
    pelx::av::digestKey(digest, key);
    std::memcpy(out, key, sizeof key);
    return 0;
}

namespace pelx::av {

void digestKey(const uint8_t (&digest)[kDtlsKeySize], uint8_t (&key)[kDtlsKeySize]) {
    std::memcpy(key, digest, kDtlsKeySize);
    if (digest[0] == 0) return;
    const uint8_t* end = std::find(std::begin(digest), std::end(digest), uint8_t{0});
    std::fill(key + (end - std::begin(digest)), std::end(key), uint8_t{0});
}

}  // namespace pelx::av

uint32_t ServerPSKAuthCallBackFn(PELX_sCHL* /*ssl*/, const char* identity, uint8_t* key, uint32_t capacity,
                                 void* argument) {
    auto* conn = static_cast<AVConn*>(argument);
    if (conn == nullptr || identity == nullptr || key == nullptr || capacity < kDtlsKeySize) return 0;

    char secret[kTokenRoom] = {};
    const auto forget = pelx::ScopeExit([&secret] { OPENSSL_cleanse(secret, sizeof secret); });
    const int32_t found = lookUpSecret(conn, identity, secret);
    const bool allowed = found >= 0 && (secret[0] != 0 || conn->accept_empty_password == 1);
    if (!allowed) return 0;

    char derived[kDtlsKeySize + 1];
    const auto forgetKey = pelx::ScopeExit([&derived] { OPENSSL_cleanse(derived, sizeof derived); });
    if (AVPreparePsk(secret, 0, AV_AUTH_PASSWORD, derived) != 0) return 0;
    std::memcpy(key, derived, kDtlsKeySize);
    if (capacity > kDtlsKeySize) key[kDtlsKeySize] = 0;
    keepAccount(conn, identity + kPrefixSize);
    return kDtlsKeySize;
}
