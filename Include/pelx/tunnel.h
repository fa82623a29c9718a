/*
 * The tunnel: local TCP connections carried between an agent (the application that reaches a device) and
 * a server (the device) over one reliable stream a session. Each forwarded connection is a numbered
 * channel of that stream, 256 a session.
 *
 * A process runs one role at a time. In TUNNEL_CONNECT_AUTO (the default) the tunnel drives the
 * connection core itself and runs its stream on channel 0; in TUNNEL_CONNECT_MANUAL the application owns
 * the core and its sessions. The tunnel's own threads: "tnl_sender" from the initialisation to the
 * de-initialisation, which writes what the peer sent into the local sockets. Callbacks run on those
 * threads and must not call the de-initialisation. The library frees nothing that the caller passed in.
 *
 * A released channel number waits 29 s before the agent gives it out again: over time a tunnel session
 * opens about 9 new connections a second at most.
 */
#ifndef PELX_TUNNEL_H
#define PELX_TUNNEL_H

#include <stdint.h>

#include "pelx/common.h"

/** Results of the tunnel calls, beside the SIDs and indexes that some answer with. */
enum {
    TUNNEL_ER_NoERROR = 0,                        /**< Success. */
    TUNNEL_ER_NOT_INITIALIZED = -30000,           /**< No initialisation, or a second de-initialisation. */
    TUNNEL_ER_EXCEED_MAX_MAPPING = -30001,        /**< All 256 mapping slots are in use. */
    TUNNEL_ER_BIND_LOCAL_PORT = -30002,           /**< The local port could not be bound. */
    TUNNEL_ER_LISTEN_LOCAL_PORT = -30003,         /**< Listening on the local port failed. */
    TUNNEL_ER_TASK_CREATE_FAIL = -30004,          /**< A tunnel thread could not start. */
    TUNNEL_ER_DISCONNECTED = -30006,              /**< Given to the status callback: a session ended. */
    TUNNEL_ER_ALREADY_INITIALIZED = -30007,       /**< An initialisation while the tunnel runs. */
    TUNNEL_ER_LOGIN_REJECTED = -30008,            /**< The server refused the agent's login. */
    TUNNEL_ER_INVALID_SID = -30010,               /**< The SID carries no tunnel session. */
    TUNNEL_ER_INVALID_UID = -30011,               /**< The core found the UID malformed. */
    TUNNEL_ER_UID_REFUSED = -30012,               /**< The core refused the UID. */
    TUNNEL_ER_DEVICE_OFFLINE = -30014,            /**< Every server says the device is not logged in. */
    TUNNEL_ER_VERIFY_SEND_FAIL = -30017,          /**< A verify request could not be written. */
    TUNNEL_ER_EXCEED_MAX_SESSION = -30019,        /**< The core has no free session. */
    TUNNEL_ER_SERVER_NOT_STARTED = -30020,        /**< The tunnel server is not running. */
    TUNNEL_ER_INVALID_ARG = -30021,               /**< An argument is invalid, or a SID out of range. */
    TUNNEL_ER_MEM_INSUFF = -30022,                /**< Memory ran out. */
    TUNNEL_ER_CONNECT_NOT_FOUND = -30023,         /**< No connect in progress matches, or its stop failed. */
    TUNNEL_ER_NO_FREE_SESSION = -30024,           /**< The core gave no free SID. */
    TUNNEL_ER_CONNECT_STOPPED = -30025,           /**< The application stopped the connect. */
    TUNNEL_ER_NOT_SUPPORT = -30026,               /**< Not in this connection option, or not offered. */
    TUNNEL_ER_UNEXPECTED_MESSAGE = -30027,        /**< A verify answer names another port or service. */
    TUNNEL_ER_REMOTE_NOT_SUPPORT_DTLS = -30028,   /**< The peer cannot speak the secure stream. */
    TUNNEL_ER_REMOTE_REQUIRE_DTLS = -30029,       /**< The peer wants a secure stream. */
    TUNNEL_ER_TIMEOUT = -30030,                   /**< The time given passed. */
    TUNNEL_ER_SESSION_CLOSE_BY_REMOTE = -30031,   /**< The peer closed the session. */
    TUNNEL_ER_REMOTE_TIMEOUT_DISCONNECT = -30032, /**< The peer went silent. */
    TUNNEL_ER_VERIFY_INVALID = -30033,            /**< The server declared the port or service invalid. */
    TUNNEL_ER_VERIFY_PENDING = -30034,            /**< An earlier verify request is still unanswered. */
    TUNNEL_ER_INITIALIZE_FAIL = -30035,           /**< The core or the stream module did not start. */
    TUNNEL_ER_SERVICE_VERIFY_DISABLED = -30036,   /**< The server does not verify services. */
    TUNNEL_ER_LOCAL_EXIT = -30037,                /**< The create was broken on this side. */
    TUNNEL_ER_REMOTE_EXIT = -30038,               /**< The peer broke its create. */
    TUNNEL_ER_REMOTE_ABORT = -30039,              /**< The peer aborted the stream. */
    TUNNEL_ER_RDT_EXCEED_MAX_CHANNEL = -30040,    /**< The stream table is full. */
    TUNNEL_ER_RDT_CHANNEL_IN_USE = -30041,        /**< The session channel carries a stream already. */
    TUNNEL_ER_CREATE_DTLS_FAIL = -30042,          /**< The secure channel could not be set up. */
    TUNNEL_ER_RDT_INVALID_ID = -30043,            /**< The stream is gone. */
    TUNNEL_ER_RDT_DESTROYED = -30044,             /**< The stream was closed. */
    TUNNEL_ER_RDT_DATA_END = -30045               /**< The peer finished the stream. */
};

/** Who drives the connection core; set before the initialisation, kept across cycles. */
typedef enum P2PTunnelConnectionType PELX_ENUM_BASE {
    TUNNEL_CONNECT_AUTO = 0,  /**< The tunnel initialises, connects and closes the core's sessions. */
    TUNNEL_CONNECT_MANUAL = 1 /**< The application does, and names the session (and channel). */
} P2PTunnelConnectionType;

/**
 * A tunnel session ended: error is TUNNEL_ER_DISCONNECTED. Runs on a short thread of its own,
 * "tnl_sessionstat". It may end the session, or de-initialise its role: such a call returns as it would
 * on any other thread. It tells only of the session that the SID carries, or carried last: the core's
 * word of an earlier session's end that comes once the SID carries a later one is not passed on.
 */
typedef void (*tunnelStatusCB)(int32_t error, int32_t SID, void* arg);

PELX_BEGIN_EXPORTS

/** Stores the option. Does not block. 0, or TUNNEL_ER_INVALID_ARG above 1 (the option stays). */
int32_t P2PTunnelSetConnectionOption(P2PTunnelConnectionType type);

/** P2PTunnelAgentInitialize2(nMaxConnection, 0). */
int32_t P2PTunnelAgentInitialize(uint32_t nMaxConnection);

/**
 * Starts the agent for SIDs 0 to nMaxConnection - 1 (1 to 256). In AUTO it also initialises the core,
 * which the application must not have done. bEnableLanDirect lets mappings of a LAN session bypass the
 * tunnel. 0; TUNNEL_ER_ALREADY_INITIALIZED (also while the server runs, or a stop of either role);
 * TUNNEL_ER_INVALID_ARG for a count of 0 or above 256;
 * TUNNEL_ER_INITIALIZE_FAIL; TUNNEL_ER_TASK_CREATE_FAIL when a thread could not start (nothing is left
 * initialised or running, so no stop is owed, and a later start may succeed).
 */
int32_t P2PTunnelAgentInitialize2(uint32_t nMaxConnection, uint8_t bEnableLanDirect);

/**
 * Ends every session, mapping and thread of the agent, closes every local socket, and in AUTO stops the
 * core. Blocks until the threads have ended; drops the status callback. A disconnect that waits for its
 * peer meanwhile becomes an abort, and a connect that waits on a server which never answers ends at once,
 * with the code its step answers when stopped. 0, or TUNNEL_ER_NOT_INITIALIZED when the agent does not run
 * (also while the server does, which this leaves running, or while another stop runs).
 */
int32_t P2PTunnelAgentDeInitialize(void);

/**
 * Sets how many bytes from the peer a channel may hold before it pauses the peer (nSize) and below which
 * it resumes it (four fifths of nSize). What a peer still sends after a pause, over all channels of the
 * session, may pass nSize by 16 MiB; a channel that would pass that margin ends with DATA_CLOSE. It applies
 * from the next message on; of two calls at once, one's size holds, both of its thresholds. 0;
 * TUNNEL_ER_NOT_INITIALIZED; TUNNEL_ER_INVALID_ARG for a SID out of range or nSize <= 0;
 * TUNNEL_ER_INVALID_SID without a tunnel session.
 */
int32_t P2PTunnel_SetBufSize(int32_t SID, int32_t nSize);

/**
 * Wall-clock seconds of the session's last transfer between a local socket and the tunnel, or
 * TUNNEL_ER_NOT_INITIALIZED, TUNNEL_ER_INVALID_ARG, TUNNEL_ER_INVALID_SID.
 */
int32_t P2PTunnel_LastIOTime(int32_t SID);

/** The receive buffer of local sockets set up afterwards; 0 keeps the system's default. */
void P2PTunnel_SetTcpRecvBufSize(uint32_t nSize);

/** 0x04030700. */
int32_t P2PTunnel_Version(void);

/** "4.3.7.0-0-g3a1ca44-R0_openssl", a constant. */
const char* P2PTunnel_Version_String(void);

/** The tunnel's log file and its size limit in bytes (0: none). The path is copied. */
void P2PTunnelAgent_Set_Log_Path(const char* path, int32_t nMaxSize);

/** The tunnel's log attributes. 0, or TUNNEL_ER_INVALID_ARG when the log layer refuses them. */
int32_t P2PTunnel_Set_Log_Attr(LogAttr attr);

PELX_END_EXPORTS

#endif
