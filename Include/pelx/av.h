/*
 * AV streaming: audio, video and IO-control messages between a device (the AV server) and a client over
 * one channel of a session. This header holds the values that the AV calls share; the calls follow it.
 */
#ifndef PELX_AV_H
#define PELX_AV_H

#include <stdint.h>

#include "pelx/common.h"
#include "pelx/export.h"
#include "pelx/json.h"

/**
 * Results of the av calls, beside the counts, sizes and indexes that some of them answer with. Codes of
 * the session underneath that AV does not name (PELX_ER_NOT_INITIALIZED, for one) pass unchanged.
 */
enum {
    AV_ER_INVALID_ARG = -20000,               /**< An argument is null, out of range or of the wrong size. */
    AV_ER_BUFPARA_MAXSIZE_INSUFF = -20001,    /**< The caller's buffer is too small for what waits. */
    AV_ER_EXCEED_MAX_CHANNEL = -20002,        /**< Every AV index is in use. */
    AV_ER_MEM_INSUFF = -20003,                /**< Memory ran out; nothing was changed. */
    AV_ER_FAIL = -20004,                      /**< A thread could not start, or the secure channel failed. */
    AV_ER_EXCEED_MAX_SIZE = -20006,           /**< Larger than the peer takes, or the queue is full. */
    AV_ER_CLIENT_NOT_SUPPORT = -20008,        /**< The connection has not logged in yet. */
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
    AV_ER_NO_PERMISSION = -20020,             /**< Not for this side of the connection. */
    AV_ER_IOCTRL_SEND_BUSY = -20021,          /**< Another IO-control send waits on this connection. */
    AV_ER_IOCTRL_SEND_EXITED = -20022,        /**< avSendIOCtrlExit ended the send. */
    AV_ER_LOGIN_FIELD_TOO_LONG = -20024,      /**< The account, password, identity or token is too long. */
    AV_ER_CHANNEL_SESSION_CLOSED = -20025,    /**< The application closed the session under it. */
    AV_ER_PELX_DEINITIALIZED = -20026,        /**< The connection layer was de-initialised under it. */
    AV_ER_PELX_CHANNEL_IN_USED = -20027,      /**< The session's channel already has an AV connection. */
    AV_ER_CLEAN_BUFFER_RUNNING = -20029,      /**< A buffer cleaning is in progress. */
    AV_ER_CHANNEL_NOT_WRITABLE = -20030,      /**< The session took nothing of a write. */
    AV_ER_ALREADY_INITIALIZED = -20031,       /**< avInitialize ran already, or avDeInitialize runs. */
    AV_ER_KUVE_CLEAN_BUFFER = -20032,         /**< The send queue runs too full: reset the server's buffer. */
    AV_ER_NOT_SUPPORTED = -20033,             /**< Not on this protocol, role or mode. */
    AV_ER_DTLS_OBJECT_FAILED = -20035,        /**< The secure channel could not be made for a handshake. */
    AV_ER_REQUEST_NOT_HANDLED = -20037,       /**< The device has no handler for the request. */
    AV_ER_TOKEN_TOO_LONG = -20038,            /**< The device's token is longer than 1024 characters. */
    AV_ER_DTLS_NOT_ON_SERVER = -20039,        /**< DTLS was asked for and the peer speaks plain. */
    AV_ER_DTLS_WRONG_PWD = -20040,            /**< The two sides have different keys. */
    AV_ER_DTLS_AUTH_FAIL = -20041,            /**< The server knows no key for the identity. */
    AV_ER_VSAAS_NOT_ENABLED = -20042,         /**< Cloud recording is not enabled. */
    AV_ER_VSAAS_REQUEST_FAILED = -20043,      /**< The cloud-recording server refused the request. */
    AV_ER_JSON_FORMAT = -20044,               /**< The JSON control text is malformed. */
    AV_ER_PUSH_NOT_ENABLED = -20045,          /**< Push notification is not enabled. */
    AV_ER_PUSH_ALREADY_ENABLED = -20046,      /**< Push notification is enabled already. */
    AV_ER_PUSH_LIST_EMPTY = -20047,           /**< No client registered for push notifications. */
    AV_ER_HTTPS_FAILED = -20048,              /**< An HTTPS request failed. */
    AV_ER_LOCAL_NOT_SUPPORT_DTLS = -20049,    /**< The server speaks DTLS and this connection is plain. */
    AV_ER_VSAAS_NO_ENDPOINT = -20050,         /**< No cloud-recording endpoint is stored. */
    AV_ER_VSAAS_UNKNOWN_ERROR = -20100,       /**< The cloud-recording server answered no known code. */
    AV_ER_VSAAS_ERROR_1001 = -20101,          /**< The cloud-recording server answered -1001. */
    AV_ER_VSAAS_ERROR_1002 = -20102,          /**< ... -1002. */
    AV_ER_VSAAS_ERROR_1003 = -20103,          /**< ... -1003. */
    AV_ER_VSAAS_ERROR_1004 = -20104,          /**< ... -1004. */
    AV_ER_VSAAS_ERROR_1005 = -20105,          /**< ... -1005. */
    AV_ER_VSAAS_ERROR_1006 = -20106,          /**< ... -1006. */
    AV_ER_VSAAS_ERROR_3001 = -20107,          /**< ... -3001. */
    AV_ER_INTERNAL_GET_DTLS_DATA = -20195,    /**< Internal: a DTLS datagram met a plain channel. */
    AV_ER_DTLS_UNAVAILABLE = -21334           /**< This build or machine cannot do DTLS. */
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

/** The quality that a server with KUVE asks its encoder for; a higher number is a lower quality. */
typedef enum AV_KUVE_LEVEL PELX_ENUM_BASE {
    AV_KUVE_LEVEL_QUALITY_HIGH = 0,          /**< The encoder's best. */
    AV_KUVE_LEVEL_QUALITY_BTWHIGHNORMAL = 1, /**< Between high and normal. */
    AV_KUVE_LEVEL_QUALITY_NORMAL = 2,
    AV_KUVE_LEVEL_QUALITY_BTWNORMALLOW = 3, /**< Between normal and low. */
    AV_KUVE_LEVEL_QUALITY_LOW = 4           /**< The least that the link is asked to carry. */
} AV_KUVE_LEVEL;

/** The server's buffers that avServResetBuffer empties. */
typedef enum AV_RESET_TARGET PELX_ENUM_BASE {
    RESET_VIDEO = 0, /**< The video frames alone. */
    RESET_AUDIO = 1, /**< The audio frames alone. */
    RESET_ALL = 2    /**< Both. */
} AV_RESET_TARGET;

/** The link as this side of the connection sees it, filled by avStatusCheck. */
typedef struct st_AvStatus {
    uint32_t AvVersion;     /**< The library's AV version, as avGetAVApiVer gives it. */
    uint16_t RoundTripTime; /**< ms */
    uint16_t LostRate;      /**< Percent of the packets sent that were lost. */
    uint16_t BandWidth;     /**< KB a second that the peer acknowledges. */
    uint32_t MinRTT;        /**< The congestion control's figures: µs, */
    uint32_t LastBw;        /**< bytes a µs in 1/2^20, */
    uint32_t LastRtt;       /**< µs, */
    uint32_t LastCwnd;      /**< bytes, */
    uint32_t InFlight;      /**< and bytes sent and not yet acknowledged. */
} st_AvStatus;

PELX_BEGIN_EXPORTS

/*
 * The module. Calls that take an AV index answer AV_ER_NOT_INITIALIZED before avInitialize and from the
 * start of avDeInitialize, and AV_ER_INVALID_ARG for an index out of range or not in use, before anything
 * else. The AV index keeps its connection alive while a call on it runs, so that any thread may call any
 * function at any time; a call that waits ends when its connection is stopped.
 */

/**
 * Starts the module with room for that many AV connections at once (at least one). Call it after
 * PELX_Initialize2.
 * @return The number of AV indexes; AV_ER_ALREADY_INITIALIZED while the module runs or ends (nothing
 *         changes); AV_ER_MEM_INSUFF.
 */
int32_t avInitialize(int32_t nMaxNumAllowed);

/**
 * Ends the module, before PELX_DeInitialize: force-stops every connection, waits until every call on one
 * has returned, then stops and frees them all, those that the application did not stop too. Blocks.
 * @return 0; AV_ER_NOT_INITIALIZED when AV or the core is not running; AV_ER_NO_PERMISSION, at once and
 *         with nothing changed, from a callback that runs on a connection's read thread (which the end
 *         would wait for).
 */
int32_t avDeInitialize(void);

/** @return The AV version, 0x04030700. */
int32_t avGetAVApiVer(void);
/** @return The version text, never freed. */
const char* avGetAVApiVersionString(void);

/** Logs everything of AV into two files of nMaxSize bytes (no limit unless positive). */
void AV_Set_Log_Path(char* path, int32_t nMaxSize);
/**
 * Sets where and how much AV logs; a null path writes no file.
 * @return 0, or AV_ER_INVALID_ARG for a level above LEVEL_SILENCE or a negative limit.
 */
int32_t AV_Set_Log_Attr(LogAttr attr);

/*
 * Frames and IO control. Sizes are bytes. The receive calls never wait unless they say so.
 */

/**
 * Fills the link's figures. Does not block.
 * @return 0; AV_ER_INVALID_ARG for a null record (the index is not looked at); AV_ER_NOT_SUPPORTED
 *         towards an older peer.
 */
int32_t avStatusCheck(int32_t avIndex, st_AvStatus* psAvStatus);

/**
 * Queues a video frame and its frame information (at most 1024 bytes) for the sender. A server sends;
 * a client only when both sides enabled two-way streaming. Does not block; towards an older peer the
 * frame is written at once, pausing only as avServSetDelayInterval asks.
 * @return 0; AV_ER_KUVE_CLEAN_BUFFER on a server with KUVE on when its send queue is to be reset with
 *         avServResetBuffer (the frame was taken all the same; avKUVECheck reads the level, which this
 *         call never returns); AV_ER_EXCEED_MAX_SIZE, with nothing of the frame queued or numbered, when
 *         the queue is full, for a frame as large as the send queue (towards an older peer only with
 *         resend), and for a frame whose data and information need more than 65535 pieces of 1024 bytes;
 *         AV_ER_MEM_INSUFF; AV_ER_NO_PERMISSION; or the connection's fate
 *         (AV_ER_SESSION_CLOSE_BY_REMOTE and its kind).
 */
int32_t avSendFrameData(int32_t avIndex, const char* data, int32_t dataSize, const void* pFrmInfo,
                        int32_t FrmInfoSize);

/**
 * As avSendFrameData, for an audio frame; both sides may send audio. Only towards an older peer that
 * takes audio inside the video stream does it answer AV_ER_KUVE_CLEAN_BUFFER; towards an older peer a
 * frame and its information hold at most 1280 bytes (AV_ER_EXCEED_MAX_SIZE otherwise), and
 * AV_ER_BUFPARA_MAXSIZE_INSUFF tells that the frames kept for the peer fill their table.
 */
int32_t avSendAudioData(int32_t avIndex, const char* data, int32_t dataSize, const void* pFrmInfo,
                        int32_t FrmInfoSize);

/**
 * Takes the next video frame and its frame information into the caller's buffers. Never waits. With
 * resend it gives only whole frames, in order. Each size pointer may be null.
 * @param pnActualFrameSize Bytes copied.
 * @param pnExpectedFrameSize The frame's size, also when the buffer was too small.
 * @param pnFrameIdx The frame's number.
 * @return The frame's size; AV_ER_DATA_NOREADY; AV_ER_BUFPARA_MAXSIZE_INSUFF (the frame stays);
 *         without resend AV_ER_INCOMPLETE_FRAME or AV_ER_LOSED_THIS_FRAME; towards an older peer with
 *         resend AV_ER_LOSED_THIS_FRAME for a frame that can never come whole (larger than twice the
 *         receive buffer, or no longer held by the server); or the connection's fate.
 */
int32_t avRecvFrameData2(int32_t avIndex, char* abFrameData, int32_t nFrameDataMaxSize,
                         int32_t* pnActualFrameSize, int32_t* pnExpectedFrameSize, char* abFrameInfo,
                         int32_t nFrameInfoMaxSize, int32_t* pnActualFrameInfoSize, uint32_t* pnFrameIdx);

/**
 * As avRecvFrameData2, for the next audio frame. Towards an older peer that carries audio inside the
 * video stream, a connection whose application never takes video has this call take the video stream
 * for it: the video frames are let go, and the audio behind them reaches this call whatever the size of
 * its buffer. @return Its size, or the same codes.
 */
int32_t avRecvAudioData(int32_t avIndex, char* buf, int32_t bufMaxSize, char* pFrmInfo,
                        int32_t FrmInfoMaxSize, uint32_t* pFrmNo);

/** @return The audio frames that wait to be taken, or a code. */
int32_t avCheckAudioBuf(int32_t avIndex);

/**
 * Sends one IO-control message of the application's type, and blocks until the peer acknowledges it,
 * the session ends or avSendIOCtrlExit is called. No time-out of its own bounds the wait: a peer that lives
 * and never acknowledges holds it until avSendIOCtrlExit, the connection's stop or avDeInitialize, each of
 * which ends it at once. One at a time on a connection. A message whose acknowledgement came answers 0,
 * even when the session ended right after it; an older peer whose queue of messages is full acknowledges
 * nothing until its application has read.
 * @return 0; AV_ER_INVALID_ARG for a negative size (the index is not looked at); AV_ER_EXCEED_MAX_SIZE
 *         for 131068 bytes or more (towards an older peer, above 1020); AV_ER_IOCTRL_SEND_BUSY;
 *         AV_ER_IOCTRL_SEND_EXITED; or the fate.
 */
int32_t avSendIOCtrl(int32_t avIndex, uint32_t ioType, const char* ioCtrlBuf, int32_t ioCtrlBufSize);

/**
 * Takes the next IO-control message, waiting up to timeout_ms for it (towards an older peer, up to the
 * first step of 40 ms past it: 240 ms for 200).
 * @return Its size; AV_ER_INVALID_ARG for a negative maximum; AV_ER_TIMEOUT; AV_ER_DATA_NOREADY for a
 *         wait of 0; AV_ER_BUFPARA_MAXSIZE_INSUFF; or the connection's fate.
 */
int32_t avRecvIOCtrl(int32_t avIndex, uint32_t* pioType, char* ioCtrlBuf, int32_t ioCtrlBufMaxSize,
                     uint32_t timeout_ms);

/** Ends the avSendIOCtrl that waits on the connection. @return 0, or AV_ER_INVALID_ARG when not connected. */
int32_t avSendIOCtrlExit(int32_t avIndex);

/*
 * Buffers and settings.
 */

/** Towards an older client: a pause of nDelayMs after every nPacketNum packets. @return 0 or a code. */
int32_t avServSetDelayInterval(int32_t avIndex, uint16_t nPacketNum, uint16_t nDelayMs);
/** Sets the size of the server's send queue, in KB, and tells the client. */
void avServSetResendSize(int32_t avIndex, uint32_t nSize);
/** @return 0 with the send queue's size in KB written where pnSize points (when not null), or a code. */
int32_t avServGetResendSize(int32_t avIndex, uint32_t* pnSize);
/** @return 0 with the frames in the send queue written (when the pointer is not null), or a code. */
int32_t avServGetResendFrmCount(int32_t avIndex, uint32_t* pnCount);
/** @return The share of the send queue in use, 0 to 1, or a code as a float (-20000.0). */
float avResendBufUsageRate(int32_t avIndex);
/** @return The share of the client's receive buffer in use, 0 to 1, or a code as a float. */
float avClientRecvBufUsageRate(int32_t avIndex);
/** Sets the receive buffer of every client connection, those of later starts too, in KB. */
void avClientSetMaxBufSize(uint32_t size);
/**
 * Sets the receive buffer of one client connection, in KB. Towards an older server with resend the
 * pieces resent to fill gaps may take it to twice that, and those of the frame to be taken next always
 * pass, so that a full buffer never stops the stream. @return 0 or a code.
 */
int32_t avClientSetRecvBufMaxSize(int32_t avIndex, uint32_t size);
/** Does nothing; kept for older applications. */
void avServSetMaxBufSize(uint32_t size);
/** Towards an older peer: audio frames missing before audio counts as lost. @return 0 or a code. */
int32_t avSetAudioLostCondition(int32_t nAVChannelID, int32_t lostCondition);

/**
 * A client empties its video and audio buffers and asks the server to do the same, and blocks until the
 * server has the request. No time-out of its own bounds the wait: a server that never answers holds it
 * until avClientStop, avDeInitialize or the end of the session, each of which ends it at once with the
 * connection's fate. @return 0; AV_ER_CLEAN_BUFFER_RUNNING while another such clean of the connection
 * waits; or a code.
 */
int32_t avClientCleanBuf(int32_t nAVChannelID);
/** The same for video alone, waiting as avClientCleanBuf does. */
int32_t avClientCleanVideoBuf(int32_t nAVChannelID);
/** The same for audio alone. */
int32_t avClientCleanAudioBuf(int32_t nAVChannelID);
/** A client empties its video buffer and tells the server nothing. */
int32_t avClientCleanLocalVideoBuf(int32_t nAVChannelID);
/** A client empties its video and audio buffers and tells the server nothing. */
int32_t avClientCleanLocalBuf(int32_t nAVChannelID);
/**
 * A server empties the buffers of the target and has its client do the same, waiting up to Timeout_ms
 * for the client's answer. Towards an older client a reset that timed out is repeated with each later
 * send of the target's frames, which answer AV_ER_EXCEED_MAX_SIZE until the client has answered it.
 * One reset of a connection waits at a time, whatever its target: a second call meanwhile, from any
 * thread, answers AV_ER_CLEAN_BUFFER_RUNNING at once and leaves the buffers and the reset waiting as
 * they were.
 * @return 0; AV_ER_NOT_SUPPORTED for an unknown target; AV_ER_CLEAN_BUFFER_RUNNING; AV_ER_TIMEOUT; or a code.
 */
int32_t avServResetBuffer(int32_t avIndex, AV_RESET_TARGET eTarget, uint32_t Timeout_ms);

/*
 * KUVE: the quality adaptation of a server with resend. Once a second it compares the growth of the send
 * queue with the data rate and moves the level that avKUVECheck reads.
 */

/**
 * Turns KUVE on or off, with the send queue's share that asks for a reset (nCleanBufferRatio, 50 to 100
 * percent) or the seconds of data (nCleanBufferConditionSec, 3 to 9) it may hold, the seconds a level
 * holds before it rises (nAdjustmentKeepTimeSec, at least 5), the seconds of good quality before one
 * (nIncreaseQualityCondSec, at least 3), the growth that lowers it (nDecreaseRatio, 1 to 100 percent of a
 * second's data) and the first level.
 * @return 0; AV_ER_INVALID_ARG for a value out of range or a server without resend; AV_ER_NO_PERMISSION
 *         on a client.
 */
int32_t avKUVESetting(int32_t avIndex, uint32_t bEnable, uint32_t nCleanBufferConditionSec,
                      uint32_t nCleanBufferRatio, uint32_t nAdjustmentKeepTimeSec,
                      uint32_t nIncreaseQualityCondSec, uint32_t nDecreaseRatio, AV_KUVE_LEVEL nInitLevel);
/** @return The level, AV_ER_INVALID_ARG while KUVE is off, or a code. */
int32_t avKUVECheck(int32_t avIndex);
/** Sets the level as of now and forgets a pending reset. @return 0 or a code. */
int32_t avKUVEReset(int32_t avIndex, AV_KUVE_LEVEL nResetLevel);

PELX_END_EXPORTS

/* ---- Requests ----------------------------------------------------------------------------------------
 *
 * On a connection of the packet protocol a client asks its device for a token, the deletion of a token,
 * the list of identities, the device's ability bytes, a password change or a JSON control request. Each
 * request call blocks its thread until the device answers, timeout_sec passes (0 waits until the
 * connection ends) or the connection is stopped. Each answers 0 or the error that the device put in its
 * answer (AV_ER_REQUEST_NOT_HANDLED when the device has no handler), or: AV_ER_NOT_INITIALIZED;
 * AV_ER_INVALID_ARG (an argument, an unknown or stopped index, a text too long, not connected);
 * AV_ER_NOT_SUPPORTED (a server's connection, an older peer that speaks the frame protocol, a password
 * change towards a device without an authentication key); AV_ER_MEM_INSUFF; AV_ER_EXCEED_MAX_SIZE, at
 * once, for a request of 131068 bytes or more, which no device takes in one message; AV_ER_TIMEOUT;
 * AV_ER_BUFPARA_MAXSIZE_INSUFF when the answer holds more than the caller's buffer takes;
 * AV_ER_SESSION_CLOSE_BY_REMOTE, AV_ER_REMOTE_TIMEOUT_DISCONNECT, AV_ER_INVALID_SID when the session
 * ends; AV_ER_CLIENT_FORCE_STOPPED when the connection is stopped. Several threads may wait on one
 * connection at once.
 *
 * On the device the callbacks given to avServStartEx answer them. They run on the connection's read
 * thread, which waits for them: the identity-list, ability and JSON callbacks may answer through their
 * send function at once or later, from any thread, while the AV index is valid.
 */

/** One identity of a device's list. */
typedef struct AvIdentity {
    uint32_t length;    /**< Characters of identity. */
    char identity[120]; /**< Zero-terminated. */
} AvIdentity;

/**
 * Answers an identity-list request: the identities in the order given (each record as it is) and the
 * application's status code. @return 0; AV_ER_INVALID_ARG (null identities with a count, an index that is
 * not valid); AV_ER_EXCEED_MAX_SIZE for a list too long for one message; AV_ER_NOT_INITIALIZED.
 */
typedef int32_t (*avServSendIdentityArray)(int32_t av_index, const AvIdentity* identities,
                                           uint32_t identity_count, int32_t status_code);
/** Answers an ability request with the bytes given. @return As avServSendIdentityArray. */
typedef int32_t (*avServSendAbility)(int32_t av_index, const uint8_t* ability, uint32_t ability_size);

/**
 * Writes a token for the identity into token (token_buff_size bytes), zero-terminated. Its result goes
 * to the client as the status code. A token that fills the buffer is answered AV_ER_BUFPARA_MAXSIZE_INSUFF.
 */
typedef int32_t (*avTokenRequestFn)(int32_t av_index, const char* identity, const char* identity_description,
                                    char* token, uint32_t token_buff_size);
/** Deletes the identity's token; its result goes to the client as the status code. */
typedef int32_t (*avTokenDeleteFn)(int32_t av_index, const char* identity);
/** Asks for the identity list, which the application gives to send, now or later. */
typedef void (*avIdentityArrayRequestFn)(int32_t av_index, avServSendIdentityArray send);
/** Asks for the ability bytes, which the application gives to send, now or later. */
typedef void (*avAbilityRequestFn)(int32_t av_index, avServSendAbility send);
/**
 * Asks whether the account may change its password. 0 accepts: the device's authentication key then
 * becomes new_pelx_authkey (8 characters), which the client receives. Anything else refuses.
 */
typedef int32_t (*avChangePasswordRequestFn)(int32_t av_index, const char* account, const char* old_password,
                                             const char* new_password, const char* new_pelx_authkey);
/**
 * A JSON control request: its "func" and its "args" (null when absent), both borrowed for the call. The
 * result is the "statusCode" of the answer; a value left in *response becomes its "content" and belongs
 * to the library from then on.
 */
typedef int32_t (*avRecvJSONCtrlRequestFn)(int32_t av_index, const char* func, const QOVAJsonObject* args,
                                           QOVAJsonObject** response);

PELX_BEGIN_EXPORTS

/**
 * Asks for a token for the identity (fewer than 120 characters) and its description (fewer than 128).
 * On 0, token holds the token and its terminator and *status_code the device application's status.
 */
int32_t avClientRequestTokenWithIdentity(int32_t av_index, const char* identity,
                                         const char* identity_description, char* token,
                                         uint32_t token_buff_size, int32_t* status_code,
                                         uint32_t timeout_sec);

/** Asks the device to delete the identity's token; on 0, *status_code is the application's status. */
int32_t avClientRequestDeleteTokenWithIdentity(int32_t av_index, const char* identity, int32_t* status_code,
                                               uint32_t timeout_sec);

/**
 * Asks for the identity list. On 0, *identities is a new array of *identity_count entries (NULL for none),
 * freed with avClientFreeIdentityArray, and *status_code the application's status.
 */
int32_t avClientRequestIdentityArray(int32_t av_index, AvIdentity** identities, uint32_t* identity_count,
                                     int32_t* status_code, uint32_t timeout_sec);

/** Frees what avClientRequestIdentityArray gave. @return 0, or AV_ER_INVALID_ARG for NULL. */
int32_t avClientFreeIdentityArray(AvIdentity* identities);

/**
 * Asks for the device's ability bytes. On 0, *ability is a new buffer of *ability_size bytes, freed with
 * avClientFreeServerAbility; after a failure NULL and 0.
 */
int32_t avClientRequestServerAbility(int32_t av_index, uint8_t** ability, uint32_t* ability_size,
                                     uint32_t timeout_sec);

/** Frees what avClientRequestServerAbility gave. @return 0, or AV_ER_INVALID_ARG for NULL. */
int32_t avClientFreeServerAbility(uint8_t* ability);

/**
 * Asks the device to change the account's password (each text at most 256 characters). On 0,
 * new_pelx_authkey (more than 8 bytes) holds the device's new authentication key, with which clients
 * connect from now on, and *new_pelx_authkey_actual_length its length.
 */
int32_t avClientRequestChangeServerPassword(int32_t av_index, const char* account, const char* old_password,
                                            const char* new_password, char* new_pelx_authkey,
                                            uint32_t new_pelx_authkey_buff_size,
                                            uint32_t* new_pelx_authkey_actual_length, uint32_t timeout_sec);

/**
 * Sends a JSON control request: a JSON object with a "func" member (else AV_ER_JSON_FORMAT). On 0,
 * *json_response_obj is the device's answer ("statusCode", maybe "statusMsg" and "content"), or NULL when
 * it was not a JSON object or array; release it with avFreeJSONCtrlResponse.
 */
int32_t avSendJSONCtrlRequest(int32_t av_index, const char* json_request, QOVAJsonObject** json_response_obj,
                              uint32_t timeout_sec);

/** Releases what avSendJSONCtrlRequest gave. @return 0, or AV_ER_INVALID_ARG for NULL. */
int32_t avFreeJSONCtrlResponse(QOVAJsonObject* json_response_obj);

PELX_END_EXPORTS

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

/** What avServStartEx takes. cb is the record's size. */
typedef struct AVServStartInConfig {
    uint32_t cb;                    /**< sizeof(AVServStartInConfig); a shorter record is refused. */
    uint32_t pelx_session_id;       /**< The session, as PELX_Listen answered it. */
    uint8_t pelx_channel_id;        /**< 0 to 31. */
    uint32_t timeout_sec;           /**< How long to wait for a login; 0 waits until it comes. */
    uint32_t server_type;           /**< Told to the client in every answer to its login. */
    int32_t resend;                 /**< 1 asks for resend; it holds when the client asks for it too. */
    AvSecurityMode security_mode;   /**< AV_SECURITY_SIMPLE, AV_SECURITY_DTLS or AV_SECURITY_AUTO. */
    avPasswordAuthFn password_auth; /**< Password logins. */
    avTokenAuthFn token_auth;       /**< Token logins. */
    /* The client's requests; the device answers those whose handler is NULL AV_ER_REQUEST_NOT_HANDLED. */
    avTokenRequestFn token_request;                    /**< A token for an identity. */
    avTokenDeleteFn token_delete;                      /**< The deletion of an identity's token. */
    avIdentityArrayRequestFn identity_array_request;   /**< The list of identities. */
    avAbilityRequestFn ability_request;                /**< The device's ability bytes. */
    avChangePasswordRequestFn change_password_request; /**< A new password for an account. */
    avRecvJSONCtrlRequestFn json_request;              /**< A JSON control request. */
    const char* dtls_cipher_suites; /**< NULL for the secure channel's own list. Kept, not copied. */
    int32_t disable_fec;            /**< 1 sends no parity packets. */
    int32_t accept_empty_password;  /**< 1 lets a lookup's empty password or token in; else refused. */
} AVServStartInConfig;

/** What avServStartEx tells. cb is set by the caller to the record's size. */
typedef struct AVServStartOutConfig {
    uint32_t cb;                   /**< sizeof(AVServStartOutConfig); a shorter record is refused. */
    int32_t resend;                /**< 1 when both sides resend. */
    int32_t two_way_streaming;     /**< 1 when the client may stream back. */
    AvAuthType auth_type;          /**< How the client logged in. */
    char account_or_identity[256]; /**< Its account or identity, zero-terminated. */
} AVServStartOutConfig;

/** What avClientStartEx takes. cb is the record's size. */
typedef struct AVClientStartInConfig {
    uint32_t cb;                     /**< sizeof(AVClientStartInConfig); a shorter record is refused. */
    uint32_t pelx_session_id;        /**< The session, as a connect answered it. */
    uint8_t pelx_channel_id;         /**< 0 to 31. */
    uint32_t timeout_sec;            /**< How long to try; must not be 0. */
    const char* account_or_identity; /**< An account, or with AV_AUTH_TOKEN an identity. Not NULL. */
    const char* password_or_token;   /**< Its password or token. Not NULL. */
    int32_t resend;                  /**< 1 asks for resend. */
    AvSecurityMode security_mode;    /**< AV_SECURITY_SIMPLE, AV_SECURITY_DTLS or AV_SECURITY_AUTO. */
    AvAuthType auth_type;            /**< A password or a token. */
    int32_t sync_recv_data;          /**< 1 asks for synchronous receiving, which needs resend. */
    const char* dtls_cipher_suites;  /**< NULL for the secure channel's own list. Kept, not copied. */
} AVClientStartInConfig;

/** What avClientStartEx tells. cb is set by the caller to the record's size. */
typedef struct AVClientStartOutConfig {
    uint32_t cb;                  /**< sizeof(AVClientStartOutConfig); a shorter record is refused. */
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
 * Answers the AV index, which avClientStop ends; or AV_ER_INVALID_ARG (a record NULL or short, a mode
 * other than the three above, NULL or, with DTLS, empty or over-long account or password, a time-out of
 * 0), AV_ER_WRONG_VIEWACC (refused), AV_ER_TIMEOUT, AV_ER_CLIENT_FORCE_STOPPED (avClientExit or
 * avClientStop), AV_ER_SESSION_CLOSE_BY_REMOTE, AV_ER_REMOTE_TIMEOUT_DISCONNECT, AV_ER_INVALID_SID, -20024
 * (account or password too long for the peer), -20039 (DTLS asked of a plain peer), -20040 (wrong key),
 * -20041 (identity refused), -20049 (a DTLS server, a plain client). After a failure the index is free
 * again.
 */
int32_t avClientStartEx(const AVClientStartInConfig* in, AVClientStartOutConfig* out);

/**
 * As avClientStartEx, plain, without resend, with viewAcc and viewPwd as account and password; NULL texts
 * are empty. *pserv_type gets the server's type.
 */
int32_t avClientStart(int32_t nSID, const char* viewAcc, const char* viewPwd, uint32_t timeout_sec,
                      uint32_t* pserv_type, uint8_t ChID);

/**
 * As avClientStart, asking for resend; *pnResend tells whether it was agreed. AV_ER_INVALID_ARG for a
 * NULL pnResend.
 */
int32_t avClientStart2(int32_t nSID, const char* viewAcc, const char* viewPwd, uint32_t timeout_sec,
                       uint32_t* pserv_type, uint8_t ChID, int32_t* pnResend);

/*
 * The callbacks that run on a connection's read thread (the login checks and lookups of a plain login,
 * the request callbacks) may make any call but avDeInitialize, which answers AV_ER_NO_PERMISSION there.
 * A stop or an exit of the callback's own connection made there does not wait: it stops the connection and
 * returns, and the read thread releases the connection and its index once the callback has returned. Nor
 * does a stop or an exit of another connection whose read thread still runs, so that two callbacks may end
 * each other's connections at once: the stop ends that connection's threads and waiting calls, and its
 * read thread frees the index once it is out of whatever callback it is in. Any other call on another
 * connection waits for that connection's lock, which its read thread holds while it runs a callback: two
 * callbacks must not make such calls on each other's connections at the same time.
 */

/**
 * Ends a connection that a server start answered: waits for its threads, then frees the index. Calls that
 * still use it end first. Nothing of the connection runs after it returns. Does nothing for an unknown
 * index, or while its start runs (which then fails). From a callback on a read thread, the connection's own
 * or another's, it returns at once, and the release follows when the connection's read thread is out of
 * its callbacks.
 */
void avServStop(int32_t avIndex);

/** The same for a client start's connection. */
void avClientStop(int32_t avIndex);

/** Makes a server start that waits on the session's channel give up, its handshake too. Never waits for
 * the connection's read thread from a callback on a read thread. */
void avServExit(int32_t nSID, uint8_t ChID);

/** Makes a client start on the session's channel give up, its handshake too. */
void avClientExit(int32_t nSID, uint8_t ChID);

PELX_END_EXPORTS

/* ---- Cloud recording and push notification (a device's requests to HTTPS services) ----------------- */

/** The kind of contract that the cloud-recording service states. */
typedef enum VSaaSContractType PELX_ENUM_BASE {
    VSAAS_UNKNOWN_TYPE = 0, /**< The service named neither. */
    VSAAS_FULLTIME = 1,     /**< "fulltime" */
    VSAAS_EVENT = 2         /**< "event" */
} VSaaSContractType;

/** The contract, as the cloud-recording service answered a notification. */
typedef struct VSaaSContractInfo {
    uint32_t cb;                      /**< 28, the record's size. */
    VSaaSContractType contract_type;  /**< Recording all the time, or events. */
    uint32_t event_recording_max_sec; /**< The longest recording of an event, in seconds. */
    uint32_t video_max_fps;           /**< The most frames a second that it records. */
    uint32_t recording_max_kbps;      /**< The highest bit rate that it records, in kbit/s. */
    uint32_t video_max_high;          /**< The greatest picture height, in pixels. */
    uint32_t video_max_width;         /**< The greatest picture width, in pixels. */
} VSaaSContractInfo;

/**
 * The configuration changed, by a client's set-endpoint request: keep the text, and give it to
 * avEnableVSaaS at the next start. Runs on the thread of the change (a connection's read thread).
 */
typedef void (*OnVSaaSConfigChangedCb)(const char* config);

/** The service's contract, on the thread of avServNotifyCloudRecordStream. Zero for what it left out. */
typedef void (*OnVSaaSUpdateContractInfoCb)(const VSaaSContractInfo* contract);

/** The push settings changed: keep the text for avServEnablePushNotification. The result is ignored. */
typedef int32_t (*avNotificationSettingChangeFn)(const char* settings_str);

/** How a picture is given. */
typedef enum AvPushFileType PELX_ENUM_BASE {
    AV_PUSH_FILE_BY_BUFFER = 0, /**< file_data holds file_size bytes. */
    AV_PUSH_FILE_BY_PATH = 1    /**< file_data is the path of a file of file_size bytes. */
} AvPushFileType;

/** A picture for avServPushThumbnail; it stays the caller's. */
typedef struct AvPushFileObject {
    AvPushFileType type;   /**< What file_data is. */
    long file_size;        /**< The picture's bytes; 0 pushes without a picture. */
    const char* file_data; /**< The bytes, or the path; NULL pushes without a picture. */
} AvPushFileObject;

PELX_BEGIN_EXPORTS

/**
 * Turns cloud recording on, before avInitialize. config is a saved configuration text, a JSON object
 * {"func":"setCloudRecordingEndpoint","args":{"url":...,"header":{name: value, ...}}}, or NULL for no
 * endpoint yet; a client may set the endpoint later. udid is not used. A second call replaces the first's
 * settings; avDeInitialize ends them, so call it again before the next avInitialize. Does not block.
 * @return 0; AV_ER_ALREADY_INITIALIZED after avInitialize; AV_ER_INVALID_ARG for a missing callback or a
 *         configuration that is malformed or has a URL or header of 1024 characters or more;
 *         AV_ER_MEM_INSUFF.
 */
int32_t avEnableVSaaS(const char* udid, const char* config, OnVSaaSConfigChangedCb config_callback,
                      OnVSaaSUpdateContractInfoCb contract_callback);

/**
 * Tells the cloud-recording service of an event. Blocks for two HTTPS GETs in a row: the endpoint URL with
 * "&name=value" for each member of attr_obj, as they are and not escaped (so the endpoint carries its own
 * "?"), which answers a stream URL and the contract (given to the contract callback); then that stream
 * URL. Both carry the configured header lines. timeout_msec bounds the two together, 0 sets no limit;
 * abort_flag, which may be NULL, ends the transfer once another thread sets it to 1. Works before and after
 * avInitialize; avDeInitialize waits for it to return.
 * @return 0; AV_ER_INVALID_ARG (NULL attr_obj, an attribute or header that cannot be read, a header that
 *         is no JSON object); AV_ER_VSAAS_NOT_ENABLED; AV_ER_VSAAS_NO_ENDPOINT; AV_ER_MEM_INSUFF (also a URL
 *         over 1023 or a header line over 511 characters); AV_ER_TIMEOUT; AV_ER_HTTPS_FAILED (any other
 *         failure, the abort included); from the first request AV_ER_VSAAS_UNKNOWN_ERROR (no stream URL, or
 *         an error code that has no name) or AV_ER_VSAAS_ERROR_1001 to AV_ER_VSAAS_ERROR_3001; from the
 *         second AV_ER_VSAAS_REQUEST_FAILED for an answer other than 2xx.
 */
int32_t avServNotifyCloudRecordStream(QOVAJsonObject* attr_obj, uint32_t timeout_msec, uint32_t* abort_flag);

/**
 * For a cloud platform's own module: sets the endpoint as a set-endpoint request would, with a text of the
 * form that avEnableVSaaS takes. Calls the configuration callback on this thread. @return 0.
 */
int32_t OrvilaSetCloudRecordingEndpointCallback(const char* content);

/**
 * For a cloud platform's own module: a new JSON object {"url": ..., "header": {...}} for the caller to
 * release, or nothing without cloud recording. content is not used.
 * @return 0, or 1 when memory ran out.
 */
int32_t OrvilaGetCloudRecordingEndpointCallback(const char* content, QOVAJsonObject** response);

/**
 * Turns push notification on, after avInitialize. Clients then register push services with the JSON
 * request "addPushNotificationService"; after each change callback receives the new settings text, on the
 * thread of that request. Give the latest text back as setting_str at the next start, or NULL for an
 * empty list. The text is AES-256-CBC under a key made from `key` (1 to 256 characters), with a fixed
 * initialisation vector and no check value: see the security notes. Does not block.
 * @return 0; AV_ER_INVALID_ARG (a missing or empty key or callback, an empty setting_str, a setting_str
 *         that is no Base64); AV_ER_LOGIN_FIELD_TOO_LONG for a longer key; AV_ER_NOT_INITIALIZED;
 *         AV_ER_PUSH_ALREADY_ENABLED; AV_ER_MEM_INSUFF (also settings that do not decrypt with the key); or
 *         a JSON code for settings that decrypt to no JSON.
 */
int32_t avServEnablePushNotification(const char* key, const char* setting_str,
                                     avNotificationSettingChangeFn callback);

/**
 * Sends an event to every registered service, the latest registered first: one HTTPS GET each, its URL
 * the service's with "&name=value" for each member of notification_obj, the value URL-escaped. A service
 * that fails keeps the event from none of the others: the first failure is answered once all were tried.
 * The device keeps the 32 latest registrations. Blocks; each service has the whole timeout_msec (0: no
 * limit). avDeInitialize aborts it, and ends the walk.
 * @return 0; AV_ER_INVALID_ARG; AV_ER_NOT_INITIALIZED; AV_ER_PUSH_NOT_ENABLED; AV_ER_PUSH_LIST_EMPTY;
 *         AV_ER_MEM_INSUFF (also a URL over 2047 characters); AV_ER_TIMEOUT; AV_ER_SERVER_FORCE_STOPPED
 *         (aborted); AV_ER_HTTPS_FAILED (another failure, or an answer other than 2xx); or a JSON code.
 */
int32_t avServPushNotification(QOVAJsonObject* notification_obj, uint32_t timeout_msec);

/**
 * As avServPushNotification, with a picture: a service registered with "supportImageUpload" true and a
 * "method" that contains "POST" gets a multipart POST whose part "upload" is the picture (image/jpeg).
 * Without file_data or with a file_size of 0 it pushes without a picture.
 * @return As avServPushNotification; AV_ER_HTTPS_FAILED also for a picture that cannot be added.
 */
int32_t avServPushThumbnail(QOVAJsonObject* notification_obj, AvPushFileObject* thumbnail_obj,
                            uint32_t timeout_msec);

PELX_END_EXPORTS

#endif
