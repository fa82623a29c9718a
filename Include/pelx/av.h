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
    AV_ER_INVALID_ARG = -20000,       /**< An argument is null, out of range or of the wrong size. */
    AV_ER_MEM_INSUFF = -20003,        /**< Memory ran out; nothing was changed. */
    AV_ER_KUVE_CLEAN_BUFFER = -20032, /**< The send queue runs too full: reset the server's buffer. */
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
