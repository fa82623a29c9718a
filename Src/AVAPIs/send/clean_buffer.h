// Cleaning and resetting the buffers of the packet path: the client's clean (locally, or also on the
// server) and the server's reset, with the inner-IO messages 34 to 37 that carry them. The calls run on
// application threads, the answers on "avConnReadThread"; both under the connection lock.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "packet/records.h"
#include "pelx/export.h"

/// What a clean or a reset is asked to empty: the server's queues, the client's with the server's, or
/// only the client's own.
enum AV_CLEAN_TARGET : uint32_t {
    RESET_SERVER_VIDEO_BUF = 0,
    RESET_SERVER_AUDIO_BUF = 1,
    RESET_SERVER_ALL_BUF = 2,
    RESET_CLIENT_VIDEO_BUF = 3,
    RESET_CLIENT_AUDIO_BUF = 4,
    RESET_CLIENT_ALL_BUF = 5,
    RESET_CLIENT_LOCAL_VIDEO = 6,
    RESET_CLIENT_LOCAL_AUDIO = 7,
    RESET_CLIENT_LOCAL_ALL = 8,
};

PELX_BEGIN_EXPORTS

/// The client's clean: frames waiting to be read are dropped (the newest kept by a local clean), and with
/// `cleanRemoteBuf` the server drops what it has queued and both sides continue from a new packet number.
/// 0; -20020 at once on a server's connection; AV_ER_INVALID_ARG once it is not connected;
/// AV_ER_CLEAN_BUFFER_RUNNING; the session's and the stop's
/// codes while it waits for the server, which come first at each look: a session that ended is told even
/// when the server's answer came before.
int32_t avClientCleanBufNew(AVConn* conn, int32_t cleanVideo, int32_t cleanAudio, int32_t cleanRemoteBuf);

/// The server's reset of its whole send queue, audio and video, whatever the target; waits for the
/// client's answer, at most `timeoutMs` (0: no limit). 0; AV_ER_INVALID_ARG once it is not connected;
/// AV_ER_CLEAN_BUFFER_RUNNING while a reset waits;
/// AV_ER_TIMEOUT; the session's and the stop's codes, which come first at each look, as with the clean.
int32_t _avNewServResetBuffer(AVConn* conn, uint32_t target, uint32_t timeoutMs);

/// The server's reset as the buffer-reset call reaches it: -20020 at once on a client's connection, or
/// when the client does not take resets;
/// otherwise KUVE's level is renewed when it is on, and the reset above runs. AV_ER_NOT_SUPPORTED on the
/// frame protocol.
int32_t _avServResetBuffer(AVConn* conn, uint32_t target, uint32_t timeoutMs);

/// One received inner-IO message of type 34 to 37 (OPCODE_AV_RESET_BUFFER_1 to OPCODE_AV_CLEAN_BUFFER_ACK),
/// `body` being what follows its IO type. 0 when handled; -1 when ignored: a repeated serial, a body shorter
/// than its record, a type of another role or outside the four. For the inner-IO dispatcher, on the read
/// thread with the connection lock held.
int32_t _avDoCleanResetInnerIO(AVConn* conn, uint32_t ioType, const uint8_t* body, int32_t size);

PELX_END_EXPORTS

namespace pelx::av {

inline constexpr uint32_t kBufferExchangeStepMs = 50;

/// Queues one inner message of the exchanges under the next IO frame number.
int32_t queueInnerIO(AVConn* conn, uint8_t type, const st_CleanBufNew& body);
/// The name that the logs give what ended a wait.
const char* endName(int32_t code);
/// The server's handling of a clean request and of a reset answer: 0, or -1 when ignored.
int32_t serverTakesClean(AVConn* conn, const st_CleanBufNew& request);
int32_t serverTakesResetAnswer(AVConn* conn, const st_CleanBufNew& answer);

}  // namespace pelx::av
