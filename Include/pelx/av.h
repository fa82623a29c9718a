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

#endif
