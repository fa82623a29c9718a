/*
 * AV streaming: audio, video and IO-control messages between a device (the AV server) and a client over
 * one channel of a session. This header holds the values that the AV calls share; the calls follow it.
 */
#ifndef PELX_AV_H
#define PELX_AV_H

#include <stdint.h>

#include "pelx/export.h"

/** Results of the av calls, beside the counts and indexes that some of them answer with. */
enum {
    AV_ER_INVALID_ARG = -20000,               /**< An argument is null, out of range or of the wrong size. */
    AV_ER_BUFPARA_MAXSIZE_INSUFF = -20001,    /**< The caller's buffer is too small for what waits. */
    AV_ER_EXCEED_MAX_CHANNEL = -20002,        /**< Every AV index is in use. */
    AV_ER_MEM_INSUFF = -20003,                /**< Memory ran out; nothing was changed. */
    AV_ER_EXCEED_MAX_SIZE = -20006,           /**< Larger than the peer takes, or the queue is full. */
    AV_ER_WRONG_VIEWACC = -20009,             /**< The server refused the account or its password. */
    AV_ER_INVALID_SID = -20010,               /**< The session is not valid. */
    AV_ER_TIMEOUT = -20011,                   /**< The time given passed. */
    AV_ER_DATA_NOREADY = -20012,              /**< Nothing is ready yet. */
    AV_ER_INCOMPLETE_FRAME = -20013,          /**< Without resend: parts of the frame were lost. */
    AV_ER_LOSED_THIS_FRAME = -20014,          /**< Without resend: the whole frame was lost. */
    AV_ER_SESSION_CLOSE_BY_REMOTE = -20015,   /**< The peer closed the session. */
    AV_ER_REMOTE_TIMEOUT_DISCONNECT = -20016, /**< The peer fell silent. */
    AV_ER_SERVER_FORCE_STOPPED = -20017,      /**< The server's start was stopped or told to exit. */
    AV_ER_CLIENT_FORCE_STOPPED = -20018,      /**< The client's start was stopped or told to exit. */
    AV_ER_NOT_INITIALIZED = -20019,           /**< avInitialize has not run, or avDeInitialize has. */
    AV_ER_IOCTRL_SEND_BUSY = -20021,          /**< Another IO-control send waits on this connection. */
    AV_ER_IOCTRL_SEND_EXITED = -20022,        /**< avSendIOCtrlExit ended the send. */
    AV_ER_CHANNEL_SESSION_CLOSED = -20025,    /**< The application closed the session under it. */
    AV_ER_PELX_DEINITIALIZED = -20026,        /**< The connection layer was de-initialised under it. */
    AV_ER_PELX_CHANNEL_IN_USED = -20027,      /**< The session's channel already has an AV connection. */
    AV_ER_CLEAN_BUFFER_RUNNING = -20029,      /**< A buffer cleaning is in progress. */
    AV_ER_KUVE_CLEAN_BUFFER = -20032,         /**< The send queue runs too full: reset the server's buffer. */
    AV_ER_NOT_SUPPORTED = -20033,             /**< Not on this protocol, role or mode. */
    AV_ER_INTERNAL_GET_DTLS_DATA = -20195,    /**< Internal: a DTLS datagram met a plain channel. */
    AV_ER_DTLS_UNAVAILABLE = -21334,          /**< This build or machine cannot do DTLS. */
};

/**
 * How a client proves itself at login. A server answers an auth type that it does not know with a
 * refusal.
 */
typedef enum AvAuthType PELX_ENUM_BASE {
    AV_AUTH_PASSWORD = 0, /**< An account and its password. */
    AV_AUTH_TOKEN = 1,    /**< An identity and a token that the server handed out. */
    AV_AUTH_ORVILA = 2    /**< The cloud platform's own login; only on a session of that platform. */
} AvAuthType;

/**
 * The two-way flags that the two sides announce at login. Each side sets its own; audio then flows back
 * from the client only when both allow it.
 */
enum {
    AV_CLIENT_ENABLE_TWO_WAY_STREAM = 1, /**< A client that will send on the same connection. */
    AV_SERVER_ENABLE_TWO_WAY_STREAM = 2  /**< A server that will take what its client sends. */
};

/* ---- Starting, stopping and leaving an AV connection ------------------------------------------------ */

/** How a connection protects its channel. */
typedef enum AvSecurityMode PELX_ENUM_BASE {
    AV_SECURITY_SIMPLE = 0, /**< Plain datagrams; a plain login carries the password in the clear. */
    AV_SECURITY_DTLS = 1,   /**< DTLS with a key made from the password or token; peers too old fail. */
    AV_SECURITY_AUTO = 2    /**< DTLS where the peer speaks it, plain where it does not. */
} AvSecurityMode;

/**
 * The server's check of a plain login of avServStart2 and avServStart3: greater than 0 accepts.
 * Runs on the connection's read thread.
 */
typedef int32_t (*authFn)(const char* account, const char* password);

/**
 * Writes the account's password, zero-terminated, into password (password_buf_size bytes, 257) and
 * answers 0; negative for an unknown account. Runs on the starting thread inside a DTLS handshake, or on
 * the read thread for a plain login. A password that fills the whole buffer is refused.
 */
typedef int32_t (*avPasswordAuthFn)(const char* account, char* password, uint32_t password_buf_size);

/** The same for an identity and its token (token_buf_size 1025). */
typedef int32_t (*avTokenAuthFn)(const char* identity, char* token, uint32_t token_buf_size);

/* The request callbacks, kept by the start for the requests of a connection. */
typedef int32_t (*avTokenRequestFn)(int32_t av_index, const char* identity, const char* identity_description,
                                    char* token, uint32_t token_buff_size);
typedef int32_t (*avTokenDeleteFn)(int32_t av_index, const char* identity);
typedef void (*avIdentityArrayRequestFn)(int32_t av_index, void* send);
typedef void (*avAbilityRequestFn)(int32_t av_index, void* send);
typedef int32_t (*avChangePasswordRequestFn)(int32_t av_index, const char* account, const char* old_password,
                                             const char* new_password, const char* new_pelx_authkey);
typedef int32_t (*avRecvJSONCtrlRequestFn)(int32_t av_index, const char* func, const void* args,
                                           void** response);

/** What avServStartEx takes. cb is the record's size. */
typedef struct AVServStartInConfig {
    uint32_t cb;
    uint32_t pelx_session_id;
    uint8_t pelx_channel_id;        /**< 0 to 31. */
    uint32_t timeout_sec;           /**< How long to wait for a login; 0 waits until it comes. */
    uint32_t server_type;           /**< Told to the client in every answer to its login. */
    int32_t resend;                 /**< 1 asks for resend; it holds when the client asks for it too. */
    AvSecurityMode security_mode;   /**< AV_SECURITY_SIMPLE, AV_SECURITY_DTLS or AV_SECURITY_AUTO. */
    avPasswordAuthFn password_auth; /**< Password logins. */
    avTokenAuthFn token_auth;       /**< Token logins. */
    avTokenRequestFn token_request;
    avTokenDeleteFn token_delete;
    avIdentityArrayRequestFn identity_array_request;
    avAbilityRequestFn ability_request;
    avChangePasswordRequestFn change_password_request;
    avRecvJSONCtrlRequestFn json_request;
    const char* dtls_cipher_suites; /**< NULL for the secure channel's own list. Kept, not copied. */
    int32_t disable_fec;            /**< 1 sends no parity packets. */
    int32_t accept_empty_password;  /**< 1 lets a lookup's empty password or token in; else refused. */
} AVServStartInConfig;

/** What avServStartEx tells. cb is set by the caller to the record's size. */
typedef struct AVServStartOutConfig {
    uint32_t cb;
    int32_t resend;                /**< 1 when both sides resend. */
    int32_t two_way_streaming;     /**< 1 when the client may stream back. */
    AvAuthType auth_type;          /**< How the client logged in. */
    char account_or_identity[256]; /**< Its account or identity, zero-terminated. */
} AVServStartOutConfig;

/** What avClientStartEx takes. cb is the record's size. */
typedef struct AVClientStartInConfig {
    uint32_t cb;
    uint32_t pelx_session_id;
    uint8_t pelx_channel_id;         /**< 0 to 31. */
    uint32_t timeout_sec;            /**< How long to try; must not be 0. */
    const char* account_or_identity; /**< An account, or with AV_AUTH_TOKEN an identity. Not NULL. */
    const char* password_or_token;   /**< Its password or token. Not NULL. */
    int32_t resend;                  /**< 1 asks for resend. */
    AvSecurityMode security_mode;
    AvAuthType auth_type;
    int32_t sync_recv_data;         /**< 1 asks for synchronous receiving, which needs resend. */
    const char* dtls_cipher_suites; /**< NULL for the secure channel's own list. Kept, not copied. */
} AVClientStartInConfig;

/** What avClientStartEx tells. cb is set by the caller to the record's size. */
typedef struct AVClientStartOutConfig {
    uint32_t cb;
    uint32_t server_type;         /**< From the server's answer. */
    int32_t resend;               /**< 1 when both sides resend. */
    int32_t two_way_streaming;    /**< 1 when this client may stream back. */
    int32_t sync_recv_data;       /**< 1 when receiving is synchronous. */
    AvSecurityMode security_mode; /**< AV_SECURITY_SIMPLE or AV_SECURITY_DTLS: what the channel runs. */
} AVClientStartOutConfig;

PELX_BEGIN_EXPORTS

/**
 * Accepts an AV connection on a session's channel: makes the channel, runs the DTLS handshake when the
 * mode asks for it, and waits for the client's login. Blocks the calling thread until a login is accepted
 * or the time runs out; a refused login does not end the wait. Answers the AV index, which avServStop
 * ends; or AV_ER_INVALID_ARG (a record NULL or short, an unknown mode), AV_ER_NOT_INITIALIZED,
 * AV_ER_PELX_CHANNEL_IN_USED, AV_ER_EXCEED_MAX_CHANNEL, AV_ER_TIMEOUT, AV_ER_SERVER_FORCE_STOPPED (avServExit
 * or avServStop), AV_ER_SESSION_CLOSE_BY_REMOTE, AV_ER_REMOTE_TIMEOUT_DISCONNECT, AV_ER_INVALID_SID, -20004
 * (no thread), -20039 (DTLS asked of a plain peer), -20041 (identity refused). After a failure the index
 * is free again.
 */
int32_t avServStartEx(const AVServStartInConfig* in, AVServStartOutConfig* out);

/** As avServStartEx in plain mode, checking each login with auth (NULL refuses everyone); no resend. */
int32_t avServStart2(int32_t nSID, authFn auth, uint32_t timeout_sec, uint32_t serv_type, uint8_t ChID);

/**
 * As avServStart2, asking for resend; *pnResend tells whether it was agreed. AV_ER_INVALID_ARG for a
 * NULL pnResend.
 */
int32_t avServStart3(int32_t nSID, authFn auth, uint32_t timeout_sec, uint32_t serv_type, uint8_t ChID,
                     int32_t* pnResend);

/**
 * Opens an AV connection on a session's channel towards its server: the DTLS handshake when asked for,
 * then the login, repeated until the server answers. Blocks the calling thread for at most timeout_sec.
 * Answers the AV index, which avClientStop ends; or AV_ER_INVALID_ARG (a record NULL or short, NULL or,
 * with DTLS, empty or over-long account or password, a time-out of 0), AV_ER_WRONG_VIEWACC (refused),
 * AV_ER_TIMEOUT, AV_ER_CLIENT_FORCE_STOPPED (avClientExit or avClientStop), AV_ER_SESSION_CLOSE_BY_REMOTE,
 * AV_ER_REMOTE_TIMEOUT_DISCONNECT, AV_ER_INVALID_SID, -20024 (account or password too long for the
 * peer), -20039 (DTLS asked of a plain peer), -20040 (wrong key), -20041 (identity refused), -20049 (a
 * DTLS server, a plain client). After a failure the index is free again.
 */
int32_t avClientStartEx(const AVClientStartInConfig* in, AVClientStartOutConfig* out);

/** As avClientStartEx, plain, without resend; NULL texts are empty. *servType gets the server's type. */
int32_t avClientStart(int32_t nSID, const char* account, const char* password, uint32_t timeout_sec,
                      uint32_t* servType, uint8_t ChID);

/**
 * As avClientStart, asking for resend; *pnResend tells whether it was agreed. AV_ER_INVALID_ARG for a
 * NULL pnResend.
 */
int32_t avClientStart2(int32_t nSID, const char* account, const char* password, uint32_t timeout_sec,
                       uint32_t* servType, uint8_t ChID, int32_t* pnResend);

/**
 * Ends a connection that a server start answered: waits for its threads, then frees the index. Calls that
 * still use it end first. Nothing of the connection runs after it returns. Does nothing for an unknown
 * index, or while its start runs (which then fails).
 */
void avServStop(int32_t avIndex);

/** The same for a client start's connection. */
void avClientStop(int32_t avIndex);

/** Makes a server start that waits on the session's channel give up, its handshake too. */
void avServExit(int32_t nSID, uint8_t ChID);

/** Makes a client start on the session's channel give up, its handshake too. */
void avClientExit(int32_t nSID, uint8_t ChID);

PELX_END_EXPORTS

#endif
