/*
 * What pelx-camera and pelx-viewer agree on beyond the library: the frame information that travels with
 * each frame, the two IO-control messages that end a stream, and the settings that both read.
 */
#ifndef PELX_SAMPLE_STREAM_H
#define PELX_SAMPLE_STREAM_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "pelx/crypto.h"

/* The library passes frame information through untouched, but for the flags byte at offset 2, by which
 * it tells key frames from the others. Numbers are in the sender's byte order. */
typedef struct SampleFrameInfo {
    uint16_t codec; /* SAMPLE_CODEC_H264, or SAMPLE_CODEC_MADE_UP */
    uint8_t flags;  /* SAMPLE_FRAME_KEY for a key frame, else 0 */
    uint8_t reserved;
    uint32_t number;    /* 0 for the first frame, one more for each after it */
    uint64_t sent_us;   /* the camera's wall clock when the frame was queued, in microseconds */
    uint8_t digest[32]; /* SHA-256 of the frame's bytes */
} SampleFrameInfo;

enum { SAMPLE_CODEC_H264 = 0x4E, SAMPLE_CODEC_MADE_UP = 0xFF, SAMPLE_FRAME_KEY = 1 };

/* User IO-control types start at 256. The camera sends the number of frames that it sent; the viewer
 * answers with the number of those that arrived intact. */
enum { SAMPLE_IOCTRL_STREAM_END = 0x7F00, SAMPLE_IOCTRL_STREAM_RECEIVED = 0x7F01 };

/* Both ends use channel 0 of the session, and give a login this long. */
enum { SAMPLE_AV_CHANNEL = 0, SAMPLE_START_TIMEOUT_SEC = 30 };

#define SAMPLE_DEFAULT_ACCOUNT "admin"
#define SAMPLE_PASSWORD_VARIABLE "PELX_PASSWORD"
#define SAMPLE_KEY_VARIABLE "PELX_AUTH_KEY"

static inline int sample_digest(const char* data, int32_t size, uint8_t digest[32]) {
    return QOVA3rdSHA256(data, (uint32_t)size, digest, 32);
}

/* The device's key, as the login and the connect take it, or 0 when the environment has none. */
static inline int sample_auth_key(char* key, size_t size) {
    const char* text = getenv(SAMPLE_KEY_VARIABLE);
    if (text == NULL || *text == '\0') return 0;
    memset(key, 0, size);
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) key[i] = text[i]; /* the field has no terminator */
    return 1;
}

#endif
