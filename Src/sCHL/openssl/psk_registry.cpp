/*
 * Connects OpenSSL's PSK callbacks, which carry no argument of the application's, to the callbacks
 * that an application registers with one. The entries sit in two global lists, one for each role,
 * and are found by the address of the context. OpenSSL itself is given a fixed dispatcher, which
 * looks the entry up whenever a handshake asks for a key. An entry must therefore go before its
 * context is freed.
 */
#include "psk_registry.h"

#include "context.h"
#include "schl_log.h"

using pelx::sslContextOf;

server_psk_list_s gServerPSKList;
client_psk_list_s gClientPSKList;

namespace {

/// Whether the context got an entry that it did not have, and so needs the dispatcher.
template <class Callback>
bool enter(const char* caller, pelx::PskRegistry<Callback>& registry, const pelx::PskInfo<Callback>& info) {
    using Outcome = typename pelx::PskRegistry<Callback>::Outcome;
    LOG_I("[%s]", caller);
    if (info.ctx == nullptr) return false;
    // Null does not unregister: an earlier callback stays in force until it is removed.
    if (info.cb == nullptr) {
        LOG_W("[%s] cb is NULL. Ignore", caller);
        return false;
    }
    const Outcome outcome = registry.set(info);
    if (outcome == Outcome::Replaced) LOG_I("[%s] same ctx, update cb & arg", caller);
    // After a replacement OpenSSL already has the dispatcher, which will find the new entry by
    // itself.
    return outcome == Outcome::Added;
}

template <class Callback, class... Arguments>
unsigned dispatch(const char* caller, pelx::PskRegistry<Callback>& registry, SSL* ssl, const char* identity,
                  Arguments... arguments) {
    LOG_I("[%s]", caller);
    const auto info = registry.find(SSL_get_SSL_CTX(ssl));
    if (!info) {
        LOG_W("[%s] No PSK Callback registered.", caller);
        // A length of 0 means no key to OpenSSL, which then fails the handshake.
        return 0;
    }
    LOG_D("[%s] Call PSK Callback. identity[%s]", caller, identity);
    // The channel that makeChannel stored goes first and the application's argument last, with
    // OpenSSL's own between them unchanged.
    const uint32_t length = info->cb(static_cast<PELX_sCHL*>(SSL_get_app_data(ssl)), arguments..., info->arg);
    LOG_D("[%s] PSK Callback return[%d].", caller, static_cast<int32_t>(length));
    return length;
}

}  // namespace

unsigned sCHL_psk_server_callback(SSL* ssl, const char* identity, unsigned char* psk, unsigned maxPskLength) {
    return dispatch(__func__, gServerPSKList, ssl, identity, identity, psk, maxPskLength);
}

// The hint is null when the server sent none, and the application's callback gets it as it is.
unsigned sCHL_psk_client_callback(SSL* ssl, const char* hint, char* identity, unsigned maxIdentityLength,
                                  unsigned char* psk, unsigned maxPskLength) {
    return dispatch(__func__, gClientPSKList, ssl, identity, hint, identity, maxIdentityLength, psk,
                    maxPskLength);
}

void PELX_sCHL_CTX_set_psk_server_callback(PELX_sCHL_CTX* ctx, PELX_sCHL_psk_server_callback cb, void* arg) {
    SSL_CTX* context = sslContextOf(ctx);
    if (!enter(__func__, gServerPSKList, ServerPSKInfo{arg, cb, context})) return;
    SSL_CTX_set_psk_server_callback(context, sCHL_psk_server_callback);
}

void PELX_sCHL_CTX_set_psk_client_callback(PELX_sCHL_CTX* ctx, PELX_sCHL_psk_client_callback cb, void* arg) {
    SSL_CTX* context = sslContextOf(ctx);
    // Under a wide cipher list a server could pass over the key and show any certificate. None is trusted.
    if (context != nullptr && cb != nullptr) SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    if (!enter(__func__, gClientPSKList, ClientPSKInfo{arg, cb, context})) return;
    SSL_CTX_set_psk_client_callback(context, sCHL_psk_client_callback);
}

// The dispatcher stays installed in OpenSSL; without an entry it answers 0, so later handshakes
// that need the key fail.
void PELX_sCHL_CTX_remove_psk_server_callback(PELX_sCHL_CTX* ctx) {
    LOG_I("[%s]", __func__);
    gServerPSKList.remove(sslContextOf(ctx));
}

void PELX_sCHL_CTX_remove_psk_client_callback(PELX_sCHL_CTX* ctx) {
    LOG_I("[%s]", __func__);
    gClientPSKList.remove(sslContextOf(ctx));
}
