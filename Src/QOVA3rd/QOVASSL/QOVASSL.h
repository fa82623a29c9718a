// TLS 1.2 and later with pre-shared keys, in steps over a non-blocking TCP socket.
// It takes no lock: whoever owns a session lets one thread at a time use it.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "pelx/export.h"
#include "terror.h"

struct QOVASSL_CTX;
struct QOVASSL;

/// Both run inside a handshake step and answer the length of the key that they wrote, or 0 to refuse.
/// The client's hint may be null.
using QOVASSLServerPSKCallback = uint32_t (*)(void* args, QOVASSL* session, const char* identity,
                                              uint8_t* psk, uint32_t maxPskLength);
using QOVASSLClientPSKCallback = uint32_t (*)(void* args, QOVASSL* session, const char* hint, char* identity,
                                              uint32_t maxIdentityLength, uint8_t* psk,
                                              uint32_t maxPskLength);

/// The public part of a session. Only QOVASSL_new makes one.
struct QOVASSL {
    QOVASSLServerPSKCallback server_callback;
    QOVASSLClientPSKCallback client_callback;
    void* callback_args;
};

PELX_BEGIN_EXPORTS

/// 0; the positive TERROR_ENOMEM without memory; -1 when OpenSSL fails.
int32_t QOVASSL_CTX_Server_New(QOVASSL_CTX** context);
/// The same. Its sessions refuse a server that shows a certificate instead of proving the key.
int32_t QOVASSL_CTX_Client_New(QOVASSL_CTX** context);
/// Sessions that were made from the context stay usable.
void QOVASSL_CTX_Delete(QOVASSL_CTX* context);

/// 0 or -1.
int32_t QOVASSL_new(QOVASSL_CTX* context, QOVASSL** session);
/// Neither sends anything nor closes the socket.
void QOVASSL_Delete(QOVASSL* session);

/// 0 or -TERROR_EIO. The socket stays the caller's. No write to it raises SIGPIPE.
terror_t QOVASSL_set_fd(QOVASSL* session, int32_t fd);

int32_t QOVASSL_set_psk_server_callback(QOVASSL* session, QOVASSLServerPSKCallback callback, void* args);
int32_t QOVASSL_set_psk_client_callback(QOVASSL* session, QOVASSLClientPSKCallback callback, void* args);

/// One handshake step: 0 when complete, -TERROR_EAGAIN until then, or -TERROR_EPROTO.
terror_t QOVASSL_accept(QOVASSL* session);
terror_t QOVASSL_connect(QOVASSL* session);

/// The bytes read, -TERROR_EAGAIN while there are none, or -TERROR_EPROTO, also for the peer's close.
int32_t QOVASSL_read(QOVASSL* session, void* buffer, int32_t size);

/// Waits, without limit, until the socket has taken everything.
/// `size`; -TERROR_EPROTO; or -TERROR_EIO or a converted errno for trouble with the socket.
int32_t QOVASSL_write(QOVASSL* session, const void* data, int32_t size);

PELX_END_EXPORTS

namespace pelx {

/// Writes what the socket takes now: the count, which may be short; -TERROR_EAGAIN; or -TERROR_EPROTO.
///
/// Bytes that it did not take may already be encrypted and half sent, even after -TERROR_EAGAIN. So the
/// next write must begin with all of them, though they may have moved and more may follow.
int32_t tlsWriteSome(QOVASSL* session, Bytes data);

/// Whether QOVASSL_read holds decrypted bytes, of which the socket will give no notice.
bool tlsHasPending(const QOVASSL* session);

}  // namespace pelx
