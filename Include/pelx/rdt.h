/*
 * The reliable stream: an ordered byte stream over one channel of a session, plain or inside the secure
 * channel. Both peers create it on the same (SID, channel) pair; what RDT_Write accepted arrives once and
 * in order, or a later call says that it did not.
 *
 * Order of use: RDT_Initialize after PELX_Initialize2; a create on each side; writes and reads from any
 * threads; RDT_Destroy (graceful) or RDT_Abort (at once); RDT_DeInitialize before PELX_DeInitialize.
 * Each stream runs two threads of its own, "rdt_schl_recv" and "rdt_send", from its create to its end.
 * Calls block only where they say so. The library frees nothing that the caller passed in.
 */
#ifndef PELX_RDT_H
#define PELX_RDT_H

#include <stdint.h>

#include "pelx/common.h"

/**
 * Results of the RDT calls, beside the IDs and counts that some answer with. A call may also answer a code
 * of the session underneath unchanged (PELX_ER_INVALID_SID and the like), or the code of a failed send
 * that the stream stored, which its later writes, reads, flushes and limit settings repeat.
 */
enum {
    RDT_ER_NoERROR = 0,                      /**< Success. */
    RDT_ER_NOT_INITIALIZED = -10000,         /**< RDT_Initialize has not run, or RDT_DeInitialize has. */
    RDT_ER_ALREADY_INITIALIZED = -10001,     /**< RDT_Initialize ran already. */
    RDT_ER_EXCEED_MAX_CHANNEL = -10002,      /**< Every stream of the table is in use. */
    RDT_ER_MEM_INSUFF = -10003,              /**< Memory ran out; nothing was queued. */
    RDT_ER_TASK_CREATE_FAIL = -10004,        /**< A stream thread could not start. */
    RDT_ER_DESTROYED = -10006,               /**< Closed here, writes closed, or the peer's side ended. */
    RDT_ER_TIMEOUT = -10007,                 /**< The time given passed. */
    RDT_ER_INVALID_RDT_ID = -10008,          /**< No such stream, or it is not (or no longer) established. */
    RDT_ER_RECV_DATA_END = -10009,           /**< The peer finished while a read waited; nothing is left. */
    RDT_ER_REMOTE_ABORT = -10010,            /**< The peer aborted, or the session failed at create. */
    RDT_ER_LOCAL_ABORT = -10011,             /**< RDT_Abort was called on the stream. */
    RDT_ER_CHANNEL_IN_USE = -10012,          /**< The (SID, channel) pair carries a stream already. */
    RDT_ER_INVALID_ARG = -10014,             /**< An argument is null, negative or out of range. */
    RDT_ER_LOCAL_EXIT = -10015,              /**< RDT_Create_Exit broke the create. */
    RDT_ER_REMOTE_EXIT = -10016,             /**< The peer broke its create. */
    RDT_ER_SEND_BUFFER_FULL = -10017,        /**< The write would pass the limit of the send buffer. */
    RDT_ER_DEINITIALIZING = -10019,          /**< RDT_DeInitialize is running already. */
    RDT_ER_CREATE_DTLS_FAIL = -10021,        /**< The secure channel could not be set up, or its key. */
    RDT_ER_WRONG_SESSION_ROLE = -10022,      /**< A server create on a client's session, or the reverse. */
    RDT_ER_REMOTE_NOT_SUPPORT_DTLS = -10023, /**< The peer answered the secure handshake in plain. */
    RDT_ER_REMOTE_REQUIRE_DTLS = -10024      /**< The peer wants a secure stream, and this create is plain. */
};

/** What RDT_Status_Check tells. */
typedef struct st_RDT_Status {
    uint16_t Timeout;            /**< Seconds since the peer was last heard. */
    uint16_t TimeoutThreshold;   /**< After this many the stream gives the peer up: 120. */
    uint32_t BufSizeInSendQueue; /**< Bytes written that the peer has not yet acknowledged. */
    uint32_t BufSizeInRecvQueue; /**< Bytes received that nobody has read yet. */
} st_RDT_Status;

/** What RDT_Private_Status_Check tells: the same, and the congestion window. */
typedef struct st_Private_RDT_Status {
    uint16_t Timeout;            /**< As in st_RDT_Status, */
    uint16_t TimeoutThreshold;   /**< each of these */
    uint32_t BufSizeInSendQueue; /**< four */
    uint32_t BufSizeInRecvQueue; /**< fields. */
    uint16_t WindowSize;         /**< Packets that may be out at once. */
    uint16_t RDTNumber;          /**< Not written. */
} st_Private_RDT_Status;

/**
 * The server's side of a secure create: writes the password of the identity that the client presented, as
 * a terminated text of at most max_pwd_len characters. An empty password refuses the client. It runs on
 * the thread that called RDT_Server_Create, with no lock held.
 */
typedef void (*rdtServerAuthCb)(const char* identity, char* password, uint32_t max_pwd_len, const void* arg);

/**
 * The client's side of a secure create: writes its identity and its password, texts of at most
 * max_identity_len and max_pwd_len bytes (32 for the password) not counting a terminator. Each buffer holds
 * one byte more than its length, and all of it arrives zeroed; RDT ends each text in that last byte itself,
 * so a text of exactly the length given needs no terminator. It runs on the thread that called
 * RDT_Client_Create, with no lock held. The key is the SHA-256 of the password, which neither side stores.
 */
typedef void (*rdtClientAuthCb)(char* identity, uint32_t max_identity_len, char* password,
                                uint32_t max_pwd_len, const void* arg);

PELX_BEGIN_EXPORTS

/* --- The module */

/** Sets the size of the stream table for the next RDT_Initialize; 0 is ignored. The default is 128. */
void RDT_Set_Max_Channel_Number(uint32_t max_number);

/**
 * Makes the stream table. A file "notimeout" in the working directory only makes it print a line.
 * @return The table's size, RDT_ER_ALREADY_INITIALIZED or RDT_ER_MEM_INSUFF.
 */
int32_t RDT_Initialize(void);

/**
 * Aborts every stream, ends creates that wait, waits for every RDT call and thread to end, and frees the
 * table. It blocks for as long as that takes; nothing of RDT runs after it returns.
 * @return 0, RDT_ER_NOT_INITIALIZED or RDT_ER_DEINITIALIZING.
 */
int32_t RDT_DeInitialize(void);

/** 0x04030700. */
int32_t RDT_GetRDTApiVer(void);

/** "4.3.7.0-0-g3a1ca44-R0_openssl", never freed. */
const char* RDT_GetRDTApiVersionString(void);

/**
 * Sets how many bytes one packet carries, for the streams created from now on.
 * @return 0, or RDT_ER_INVALID_ARG unless 100 <= size <= 1280.
 */
int32_t RDT_Set_MaxPacketDataSize(uint32_t size);

/** Logs everything, into two files of max_size bytes ("log_rdt.txt" until set). */
void RDT_Set_Log_Path(const char* path, int32_t max_size);

/** @return 0, or RDT_ER_INVALID_ARG for a level above LEVEL_SILENCE or a negative limit. */
int32_t RDT_Set_Log_Attr(LogAttr attr);

/* --- Creating a stream. The environment's RDT_INITIAL_CWND_SIZE and RDT_MIN_CWND_SIZE tune its window. */

/**
 * Creates a plain stream on the session's channel, and blocks until the peer's create has answered, or
 * for timeout_ms at most (0 waits as long as the session lives).
 * @return The RDT ID; RDT_ER_INVALID_ARG for a channel above 31; RDT_ER_CHANNEL_IN_USE;
 *         RDT_ER_EXCEED_MAX_CHANNEL; RDT_ER_TIMEOUT; RDT_ER_LOCAL_EXIT after RDT_Create_Exit;
 *         RDT_ER_REMOTE_EXIT; RDT_ER_REMOTE_REQUIRE_DTLS when the peer creates a secure one; the session's
 *         error; RDT_ER_MEM_INSUFF or RDT_ER_TASK_CREATE_FAIL.
 */
int32_t RDT_Create(int32_t SID, int32_t timeout_ms, uint8_t channel);

/**
 * As RDT_Create, inside the secure channel, as its server: on a session where this side is the device.
 * The handshake may take timeout_ms, or 60 s when it is 0; the callback gives the client's password.
 * @return Also RDT_ER_WRONG_SESSION_ROLE, RDT_ER_INVALID_ARG for no callback, RDT_ER_CREATE_DTLS_FAIL
 *         when the handshake or the key failed (also a handshake that ran out of time),
 *         RDT_ER_REMOTE_NOT_SUPPORT_DTLS for a plain peer, and RDT_ER_REMOTE_ABORT when the session cannot
 *         be described.
 */
int32_t RDT_Server_Create(int32_t SID, uint8_t channel, rdtServerAuthCb callback, const void* arg,
                          int32_t timeout_ms);

/** As RDT_Server_Create, as the secure channel's client: on a session where this side is the client. */
int32_t RDT_Client_Create(int32_t SID, uint8_t channel, rdtClientAuthCb callback, const void* arg,
                          int32_t timeout_ms);

/**
 * Breaks a create that waits on the pair, from any thread: it then answers RDT_ER_LOCAL_EXIT, and the
 * peer's RDT_ER_REMOTE_EXIT. On an established stream it only tells the peer.
 * @return 0; RDT_ER_INVALID_ARG for a negative SID or a channel above 31; RDT_ER_INVALID_RDT_ID when no
 *         stream is on the pair.
 */
int32_t RDT_Create_Exit(int32_t SID, uint8_t channel);

/* --- Ending a stream. Either one frees the RDT ID, which a later create may give out again. */

/**
 * Sends what was written, then tells the peer that the stream ends, and blocks until the peer has
 * acknowledged all of it, gave up, or fell silent for 5 s; an end that the peer does not answer is given
 * up 5 s after it went out. The peer reads every byte before its reads end. A peer that lives but reads
 * nothing takes only about 16 MiB more, so the destroy waits for as long as its reader does; RDT_Abort or
 * RDT_DeInitialize from another thread ends that wait at once. A write that waits ends with what it
 * queued, which goes out ahead of the end.
 * @return 0 once the peer has acknowledged every byte written, or has ended its side as a peer does (its
 *         last acknowledgement may be what was lost). Else the ID is freed all the same, and the answer
 *         tells what became of the bytes: RDT_ER_LOCAL_ABORT when an abort ended it; RDT_ER_REMOTE_ABORT
 *         when the peer had aborted, or quit without its end before it acknowledged all of them;
 *         RDT_ER_TIMEOUT when it fell silent first; the session's or a failed send's code. Without freeing
 *         the ID: RDT_ER_INVALID_RDT_ID; RDT_ER_LOCAL_ABORT or RDT_ER_DESTROYED when it is ending already.
 */
int32_t RDT_Destroy(int32_t rdt_id);

/**
 * Drops what waits to be sent or read and ends the stream at once; the peer's calls answer
 * RDT_ER_REMOTE_ABORT. Calls that wait on the stream end: a read with RDT_ER_LOCAL_ABORT, a write as
 * RDT_Write says, and a destroy with RDT_ER_LOCAL_ABORT, which this call waits for, as the destroy then
 * frees the ID. A second abort meanwhile answers RDT_ER_LOCAL_ABORT. The peer is told once; should that
 * be lost, the next stream on the same (SID, channel) of the session tells the peer's stream again as soon
 * as it hears it, and never takes it for its own peer.
 * @return 0, RDT_ER_INVALID_RDT_ID, or RDT_ER_LOCAL_ABORT when it is being aborted already.
 */
int32_t RDT_Abort(int32_t rdt_id);

/* --- Data */

/**
 * Queues the bytes. A packet goes out once it is full, at RDT_Flush, or within 100 ms. With the default
 * limit the call blocks while more than 4 MiB wait for acknowledgement, also between the pieces of a long
 * write; after RDT_Set_Max_SendBuffer_Size it does not block. Writes from several threads take turns: each
 * queues its bytes in one piece unless it waits, and another's bytes may come between the pieces of one
 * that waited. A write of at most 78 KiB is one piece, whatever the packet size.
 * A write that the stream's end (RDT_Destroy, RDT_Abort, the peer's end, a failed send or the session's)
 * or want of memory cuts short answers the count that it had queued, fewer than size, when that is not 0:
 * those bytes are accepted as any are, and the rest is not. With nothing queued it answers the code.
 * @return size, or the count queued; RDT_ER_INVALID_ARG for a negative size or null data;
 *         RDT_ER_SEND_BUFFER_FULL; RDT_ER_DESTROYED once writes are closed, and for a write that waited
 *         when the stream was destroyed or aborted; RDT_ER_LOCAL_ABORT, RDT_ER_REMOTE_ABORT;
 *         RDT_ER_INVALID_RDT_ID once the peer's side ended or the stream was aborted; RDT_ER_MEM_INSUFF;
 *         the session's error.
 */
int32_t RDT_Write(int32_t rdt_id, const char* data, int32_t size);

/** Sends the bytes that wait for a full packet now. @return 0 or the codes of RDT_Write. */
int32_t RDT_Flush(int32_t rdt_id);

/**
 * Copies the next bytes in order, at most size, and blocks for up to timeout_ms until there are any.
 * Bytes that the peer sent before it ended the stream are all read before the end is reported. Reads from
 * several threads take turns: each takes bytes that follow each other, the next ones, and no byte goes to
 * two reads.
 * @return The count (at least 1); RDT_ER_TIMEOUT; RDT_ER_RECV_DATA_END when the peer finished while the
 *         call waited, RDT_ER_DESTROYED when it had finished before; RDT_ER_REMOTE_ABORT,
 *         RDT_ER_LOCAL_ABORT, RDT_ER_REMOTE_EXIT; RDT_ER_INVALID_ARG for a negative size or time, or null
 *         buffer with a size. A failure met after bytes were copied comes with the next read.
 */
int32_t RDT_Read(int32_t rdt_id, char* buffer, int32_t size, int32_t timeout_ms);

/**
 * Limits the bytes that may wait for acknowledgement: a positive limit makes RDT_Write refuse more with
 * RDT_ER_SEND_BUFFER_FULL, -1 (the default) makes it wait above 4 MiB, any other value sets no limit.
 * @return 0 or the codes of RDT_Flush.
 */
int32_t RDT_Set_Max_SendBuffer_Size(int32_t rdt_id, int32_t max_size);

/**
 * Describes the stream, also after its peer's side ended, until both of its threads have ended.
 * @return 0; RDT_ER_INVALID_ARG for no record; RDT_ER_INVALID_RDT_ID; RDT_ER_DESTROYED.
 */
int32_t RDT_Status_Check(int32_t rdt_id, st_RDT_Status* status);

/* --- For the library's own modules: with another caller tag these do nothing. */

/** As RDT_Status_Check, with the window. A wrong tag answers 0 and writes nothing. */
int32_t RDT_Private_Status_Check(int32_t tag, int32_t rdt_id, st_Private_RDT_Status* status);

/** Sends the bytes at once, ahead of the window, in one packet of at most the stream's packet size. */
void RDT_Write_UrgentData(int32_t tag, int32_t rdt_id, const char* data, int32_t size);

/**
 * As RDT_Write, but never blocks: with the default limit the bytes are queued also while more than 4 MiB
 * wait for acknowledgement. For short messages that must not wait behind a peer that acknowledges nothing.
 * A wrong tag answers RDT_ER_INVALID_ARG.
 */
int32_t RDT_Write_NoWait(int32_t tag, int32_t rdt_id, const char* data, int32_t size);

/**
 * The generation of the stream that the ID holds now; no later stream on the ID has the same. 0, with it
 * written; RDT_ER_INVALID_RDT_ID when the ID holds no stream. A wrong tag answers RDT_ER_INVALID_ARG.
 */
int32_t RDT_Private_Generation(int32_t tag, int32_t rdt_id, uint32_t* generation);

/**
 * As RDT_Abort, but only while the ID still holds the stream of that generation: once that stream has been
 * freed, RDT_ER_INVALID_RDT_ID, and the stream that holds the ID now goes on. A wrong tag answers
 * RDT_ER_INVALID_ARG.
 */
int32_t RDT_Private_Abort(int32_t tag, int32_t rdt_id, uint32_t generation);

/**
 * As RDT_Destroy, but only while the ID still holds the stream of that generation: once that stream has been
 * freed, RDT_ER_INVALID_RDT_ID, and the stream that holds the ID now goes on. A wrong tag answers
 * RDT_ER_INVALID_ARG.
 */
int32_t RDT_Private_Destroy(int32_t tag, int32_t rdt_id, uint32_t generation);

PELX_END_EXPORTS

#endif
