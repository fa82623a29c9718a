#include "context.h"

#include "error_queue.h"
#include "openssl_handles.h"
#include "psk_registry.h"
#include "schl_log.h"
#include "session_bio.h"

using pelx::CleanErrorQueue;
using pelx::sslContextOf;

namespace {

/// The first suite is one that reports a wrong key; the AEAD suites leave the peer to time out.
constexpr char kDefaultSuites[] = "ECDHE-PSK-AES128-CBC-SHA256:aPSK:!eNULL";

bool configure(SSL_CTX* ctx) {
    // A resumed session would be let in without the key callback being asked.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // Without renegotiation a connection has one set of keys, and no write ever waits for a read.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    return SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
           SSL_CTX_set_cipher_list(ctx, kDefaultSuites) == 1;
}

int32_t loadFile(int (*load)(SSL_CTX*, const char*, int), PELX_sCHL_CTX* ctx, const char* file, int type) {
    if (ctx == nullptr || file == nullptr) return 0;
    const CleanErrorQueue errors;
    return load(sslContextOf(ctx), file, type);
}

}  // namespace

int32_t PELX_sCHL_initialize() {
    LOG_I("[%s] version[%s]", __func__, OpenSSL_version(OPENSSL_VERSION));
    const bool ready =
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) == 1 && pelx::sessionBioMethod() != nullptr;
    return ready ? 0 : PELX_sCHL_ERROR_INTERNAL;
}

void PELX_sCHL_deinitialize() {
    LOG_I("[%s]", __func__);
    gServerPSKList.clear();
    gClientPSKList.clear();
}

int32_t PELX_sCHL_CTX_new(int32_t role, PELX_sCHL_CTX** ctx) {
    LOG_I("[%s] role[%d]", __func__, role);
    if (ctx == nullptr) return PELX_ER_INVALID_ARG;

    const CleanErrorQueue errors;
    pelx::SslContextHandle context(SSL_CTX_new(DTLS_method()));
    if (context && !configure(context.get())) context.reset();
    const int32_t result = context ? 0 : PELX_sCHL_ERROR_INTERNAL;
    *ctx = reinterpret_cast<PELX_sCHL_CTX*>(context.release());
    LOG_I("[%s], ret[%d]", __func__, result);
    return result;
}

void PELX_sCHL_CTX_free(PELX_sCHL_CTX* ctx) {
    LOG_I("[%s]", __func__);
    // The next context may get the same address, and must not inherit the callbacks.
    gServerPSKList.remove(sslContextOf(ctx));
    gClientPSKList.remove(sslContextOf(ctx));
    SSL_CTX_free(sslContextOf(ctx));
}

int32_t PELX_sCHL_CTX_set_cipher_list(PELX_sCHL_CTX* ctx, const char* list) {
    if (ctx == nullptr || list == nullptr) return 0;
    LOG_I("[%s] cipher[%s]", __func__, list);
    const CleanErrorQueue errors;
    // Only the default list overrules a client's order.
    SSL_CTX_clear_options(sslContextOf(ctx), SSL_OP_CIPHER_SERVER_PREFERENCE);
    return SSL_CTX_set_cipher_list(sslContextOf(ctx), list);
}

int32_t PELX_sCHL_CTX_use_PrivateKey_file(PELX_sCHL_CTX* ctx, const char* file, int32_t type) {
    return loadFile(SSL_CTX_use_PrivateKey_file, ctx, file, type);
}

int32_t PELX_sCHL_CTX_use_certificate_file(PELX_sCHL_CTX* ctx, const char* file, int32_t type) {
    return loadFile(SSL_CTX_use_certificate_file, ctx, file, type);
}
