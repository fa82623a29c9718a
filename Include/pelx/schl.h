/*
 * The secure channel: DTLS 1.2 with a pre-shared key over one channel of a session. Like the channel under
 * it, it carries datagrams that may be lost or reordered; unlike it, it never delivers one twice or altered.
 *
 * The order of use is: context, key callback, channel, handshake time, handshake, data, shutdown, and then
 * freeing the channel and the context. Calls do not block unless they say so. A null handle is ignored, or
 * answered with PELX_ER_INVALID_ARG where the result is a code.
 */
#ifndef PELX_SCHL_H
#define PELX_SCHL_H

#include <stdint.h>

#include "pelx/core/types.h"

/** Results of the PELX_sCHL_ calls, beside the PELX_ER_ codes of the session underneath. */
enum {
    PELX_sCHL_ERROR_RECV_SIMPLE_DATA = -50001,  /**< The peer sent a plain datagram, which was dropped. */
    PELX_sCHL_ERROR_WRONG_PWD = -50002,         /**< The two sides have different keys. */
    PELX_sCHL_ERROR_AUTH_FAIL = -50003,         /**< One side has no key for the identity. */
    PELX_sCHL_ERROR_INTERNAL = -50004,          /**< Memory ran out. */
    PELX_sCHL_ERROR_HANDSHAKE_TIMEOUT = -50006, /**< The handshake time passed. */
    /** Any other failure is this less OpenSSL's reason code, or less its error category without one. */
    PELX_sCHL_ERROR_DTLS_BASE = -52000
};

/** The side that PELX_sCHL_CTX_new names in its log lines. */
enum { PELX_sCHL_ROLE_SERVER = 0, PELX_sCHL_ROLE_CLIENT = 1 };

/** The cipher suites and key callbacks that channels are made with. */
typedef struct PELX_sCHL_CTX PELX_sCHL_CTX;

/** One handshake and the connection that comes of it. */
typedef struct st_sCHLInfo PELX_sCHL;

/**
 * Writes the key of the identity that a client presents. It runs inside PELX_sCHL_accept, on its thread,
 * with no lock held.
 * @return The key's length, or 0 to refuse the identity.
 */
typedef uint32_t (*PELX_sCHL_psk_server_callback)(PELX_sCHL* channel, const char* identity, uint8_t* psk,
                                                  uint32_t max_psk_len, void* arg);

/**
 * Writes the identity, as a terminated text, and its key. It runs inside PELX_sCHL_connect, on its thread,
 * with no lock held. The hint is NULL unless the server sent one.
 * @return The key's length, or 0 to give up.
 */
typedef uint32_t (*PELX_sCHL_psk_client_callback)(PELX_sCHL* channel, const char* hint, char* identity,
                                                  uint32_t max_identity_len, uint8_t* psk,
                                                  uint32_t max_psk_len, void* arg);

PELX_BEGIN_EXPORTS

/**
 * Prepares OpenSSL. PELX_Initialize2 calls it; an application need not.
 * @return 0, or PELX_sCHL_ERROR_INTERNAL.
 */
int32_t PELX_sCHL_initialize(void);

/**
 * Forgets every key callback. PELX_DeInitialize calls it. Contexts and channels that are left can still be
 * freed, and their other calls fail.
 */
void PELX_sCHL_deinitialize(void);

/**
 * Makes a context, which the caller frees with PELX_sCHL_CTX_free.
 * @param role A PELX_sCHL_ROLE_ value, for the log alone: the handshake call decides the role.
 * @return 0, PELX_ER_INVALID_ARG or PELX_sCHL_ERROR_INTERNAL.
 */
int32_t PELX_sCHL_CTX_new(int32_t role, PELX_sCHL_CTX** ctx);

/** Frees the context and removes its key callbacks. Channels that are connected go on working. */
void PELX_sCHL_CTX_free(PELX_sCHL_CTX* ctx);

/** Sets or replaces the callback from which PELX_sCHL_accept gets keys. A null callback is ignored. */
void PELX_sCHL_CTX_set_psk_server_callback(PELX_sCHL_CTX* ctx, PELX_sCHL_psk_server_callback cb, void* arg);

/**
 * Sets or replaces the callback from which PELX_sCHL_connect gets its key; a null callback is ignored.
 * Channels made from then on refuse a server that shows a certificate.
 */
void PELX_sCHL_CTX_set_psk_client_callback(PELX_sCHL_CTX* ctx, PELX_sCHL_psk_client_callback cb, void* arg);

/**
 * Removes the callback, so that handshakes fail with PELX_sCHL_ERROR_AUTH_FAIL. It does not wait for a call
 * of it that has begun.
 */
void PELX_sCHL_CTX_remove_psk_server_callback(PELX_sCHL_CTX* ctx);
void PELX_sCHL_CTX_remove_psk_client_callback(PELX_sCHL_CTX* ctx);

/**
 * Sets the suites, in OpenSSL's notation, of the channels made from now on. Until then they offer
 * ECDHE-PSK-AES128-CBC-SHA256 and after it the other pre-shared-key suites that encrypt.
 *
 * With a GCM, CCM or ChaCha20 suite a wrong key shows as PELX_sCHL_ERROR_HANDSHAKE_TIMEOUT, since DTLS
 * then drops the record that it cannot read without telling the peer.
 * @return 1, or 0 when the list names no suite.
 */
int32_t PELX_sCHL_CTX_set_cipher_list(PELX_sCHL_CTX* ctx, const char* list);

/**
 * Reads the private key or the certificate for the suites that need one.
 * @param type 1 for PEM, 2 for DER.
 * @return 1, or 0 on failure.
 */
int32_t PELX_sCHL_CTX_use_PrivateKey_file(PELX_sCHL_CTX* ctx, const char* file, int32_t type);
int32_t PELX_sCHL_CTX_use_certificate_file(PELX_sCHL_CTX* ctx, const char* file, int32_t type);

/**
 * Makes a secure channel, which the caller frees with PELX_sCHL_free. It belongs to the session that has
 * the ID now, never to a later one, and switches that whole session to partial scrambling. The caller
 * switches the session's channel on.
 * @return NULL without a context, for a channel number that does not exist, or when memory ran out.
 */
PELX_sCHL* PELX_sCHL_new(PELX_sCHL_CTX* ctx, int32_t SID, int32_t ChID);

/** Frees the channel, on which no other call may be running. */
void PELX_sCHL_free(PELX_sCHL* channel);

/**
 * Sets how long the handshake may take, at most 2147483647 ms. Until it is set a handshake fails at once.
 * @return 0.
 */
int32_t PELX_sCHL_set_dtls_connect_timeout_ms(PELX_sCHL* channel, uint32_t timeout_msec);
/** The same in seconds. */
int32_t PELX_sCHL_set_dtls_connect_timeout(PELX_sCHL* channel, uint32_t timeout_sec);

/**
 * Runs the handshake as the server or as the client, and blocks until it ends. Lost messages are sent
 * again after 100, 200, 400 ms and so on. A server's last message is sent again by PELX_sCHL_read, so start
 * reading soon. A channel that failed is freed: another try needs a new one.
 * @return 0; a PELX_sCHL_ERROR_ code; PELX_ER_TIMEOUT after PELX_sCHL_shutdown; or the session's error.
 */
int32_t PELX_sCHL_accept(PELX_sCHL* channel);
int32_t PELX_sCHL_connect(PELX_sCHL* channel);

/**
 * Blocks for up to 200 ms for the next datagram, without holding up writes. What does not fit the buffer is
 * left for the next read. Repeated, damaged and forged records are passed over.
 * @return The number of bytes; 0 when nothing came; PELX_ER_TIMEOUT after PELX_sCHL_shutdown; a
 *         PELX_sCHL_ERROR_ code; or the session's error. The channel still works after
 *         PELX_sCHL_ERROR_RECV_SIMPLE_DATA.
 */
int32_t PELX_sCHL_read(PELX_sCHL* channel, void* buffer, int32_t size);

/**
 * Sends one datagram, from any thread. With the default suite it holds up to 1311 bytes.
 * @return The size; 0 when the network did not take it; PELX_ER_INVALID_ARG when it is too long; a code
 *         below PELX_sCHL_ERROR_DTLS_BASE before the handshake or after a shutdown; or the session's error.
 */
int32_t PELX_sCHL_write(PELX_sCHL* channel, const void* data, int32_t size);

/**
 * Ends the channel, from any thread: a handshake or read that waits returns at once. The peer is not told.
 * @return 0.
 */
int32_t PELX_sCHL_shutdown(PELX_sCHL* channel);

/** The name of the suite that was agreed on, or "(NONE)". The text is never freed. */
const char* PELX_sCHL_show_current_cipher(PELX_sCHL* channel);

PELX_END_EXPORTS

#endif
