/*
 * The tunnel's server, on the device: it accepts one tunnel session a session of the core, checks the
 * agent's login, and opens TCP connections to 127.0.0.1 at the ports (or named services) that agents ask
 * for. Without a port-verify callback every port of the device's loopback can be reached.
 *
 * Threads: "tnl_pelx_listen" (AUTO), and for each session "tnl_sessionhdlr" (AUTO) or "tnl_handle_data"
 * (MANUAL) with "tnl_read_socket". The session-info callbacks run on "tnl_sessionhdlr" or on the thread
 * of P2PTunnelServer_Listen; the verify callbacks on the session's message reader; the credentials
 * callback on the thread that creates the stream. None of them may call the de-initialisation.
 */
#ifndef PELX_TUNNEL_SERVER_H
#define PELX_TUNNEL_SERVER_H

#include "pelx/tunnel.h"

/** What the session-info callbacks see of an agent's session. */
typedef struct sP2PTunnelSessionInfoEx {
    int32_t nSID;         /**< The core's session that carries it. */
    uint8_t nMode;        /**< The session's connection mode: 0 P2P, 1 relay, 2 LAN. */
    uint8_t nNatType;     /**< The remote NAT type. */
    char szRemoteIP[16];  /**< Terminated. */
    uint16_t nRemotePort; /**< The port there, in host order. */
    uint32_t nVersion;    /**< The agent's tunnel version. */
} sP2PTunnelSessionInfoEx;

/** The same, with the agent's authentication data, which is the library's and freed after the call. */
typedef struct sP2PTunnelSessionInfo {
    int32_t nSID;        /**< As in sP2PTunnelSessionInfoEx, */
    uint8_t nMode;       /**< each of these */
    uint8_t nNatType;    /**< six */
    char szRemoteIP[16]; /**< fields. */
    uint16_t nRemotePort;
    uint32_t nVersion;
    int32_t nAuthDataLen; /**< Bytes of authentication data that the agent sent, 0 to 1000. */
    char* pAuthData;      /**< NULL when the length is 0. */
} sP2PTunnelSessionInfo;

/** DTLS credentials: writes the password of the identity, terminated, at most max characters. */
typedef void (*tunnelServerAuthCB)(const char* identity, char* password, uint32_t max, const void* arg);
/** Sees each agent's session; the login passes whatever it does. */
typedef void (*tunnelSessionInfoExCB)(sP2PTunnelSessionInfoEx* info, const void* arg);
/** Sees each agent's session with its login data: a negative result rejects the login. */
typedef int32_t (*tunnelSessionInfoCB)(sP2PTunnelSessionInfo* info, void* arg);
/** A negative result refuses the port. */
typedef int32_t (*tunnelPortVerifyCB)(uint16_t port, const void* arg);
/** The local port of the named service; 0 refuses it. */
typedef uint16_t (*tunnelServiceVerifyCB)(const char* serviceId, const void* arg);

PELX_BEGIN_EXPORTS

/** P2PTunnelServerInitialize2(n, 0). */
int32_t P2PTunnelServerInitialize(uint32_t nMaxAgentConnection);

/**
 * Starts the server for SIDs 0 to n - 1 (1 to 256); bEnableLanDirect is told to agents. Only a start that
 * answers 0 makes the process a server. 0; TUNNEL_ER_ALREADY_INITIALIZED (also while the agent runs, or a
 * stop of either role); TUNNEL_ER_INVALID_ARG; TUNNEL_ER_INITIALIZE_FAIL; TUNNEL_ER_TASK_CREATE_FAIL when a
 * thread could not start (nothing is left initialised or running, so no stop is owed).
 */
int32_t P2PTunnelServerInitialize2(uint32_t nMaxAgentConnection, uint8_t bEnableLanDirect);

/**
 * Ends every session and waits for their threads, closes every local socket, and in AUTO stops the core.
 * Call P2PTunnelServer_Stop first. A session that waits for its agent (a rejected agent that does not
 * take its answer) is aborted. 0, or TUNNEL_ER_NOT_INITIALIZED when the server does not run (also while
 * the agent does, which this leaves running, or while another stop runs).
 */
int32_t P2PTunnelServerDeInitialize(void);

/**
 * Starts serving. In AUTO it logs the device in with the UID and listens for sessions; in MANUAL the UID
 * is not used and the application calls P2PTunnelServer_Listen. Blocks for the login. 0;
 * TUNNEL_ER_NOT_INITIALIZED (also during P2PTunnelServerDeInitialize); TUNNEL_ER_TASK_CREATE_FAIL;
 * TUNNEL_ER_INVALID_UID; TUNNEL_ER_UID_REFUSED; or a code of the core.
 */
int32_t P2PTunnelServer_Start(const char* UID);

/** As P2PTunnel_Server_Start, with streams inside DTLS, and a callback for each session.
 * TUNNEL_ER_INVALID_ARG without a credentials callback. */
int32_t P2PTunnelServer_Start_Ex(const char* UID, tunnelServerAuthCB authCB, tunnelSessionInfoExCB infoCB,
                                 const void* arg);

/** Not offered: TUNNEL_ER_NOT_SUPPORT. */
int32_t P2PTunnelServer_Start_By_Orvila(void* deviceCtx, tunnelSessionInfoExCB infoCB, const void* arg);

/**
 * Stops listening for new sessions and waits for the listen thread; sessions go on, but for rejected
 * ones that still wait for their agent to take the answer, which it aborts. A stop and a start that come
 * at once take their turns.
 */
void P2PTunnelServer_Stop(void);

/**
 * MANUAL: serves the agent on the application's device-side session, on stream channel CHID (0 to 31).
 * Blocks while the stream is created (30 s at most) and the agent logs in (90 s at most). 0;
 * TUNNEL_ER_NOT_INITIALIZED; TUNNEL_ER_INVALID_ARG; TUNNEL_ER_NOT_SUPPORT (AUTO, a client-side session, or
 * not started); TUNNEL_ER_RDT_CHANNEL_IN_USE while the SID carries a tunnel session, which that answer
 * leaves as it was (of two listens on one SID at once, one claims it; after P2PTunnelServer_Disconnect
 * a listen first waits for that session to end); TUNNEL_ER_LOCAL_EXIT after P2PTunnelServer_Listen_Abort
 * while the stream is made, and the failed read's RDT_ER_LOCAL_ABORT after it or
 * P2PTunnelServerDeInitialize while the login is awaited; TUNNEL_ER_LOGIN_REJECTED when the session-info
 * callback refused the login, once the agent took the answer or 15 s have passed;
 * TUNNEL_ER_UNEXPECTED_MESSAGE when the agent sent no login; a translated code of the core or the stream.
 */
int32_t P2PTunnelServer_Listen(int32_t SID, int32_t CHID);

/** Breaks a P2PTunnelServer_Listen on the session, or aborts the session that it opened. Does not block,
 * but for a create that is about to begin: it waits until that create can be broken. Called from a verify
 * callback of the session itself, it returns at once and the stream is aborted as the callback returns.
 * 0, TUNNEL_ER_NOT_INITIALIZED, TUNNEL_ER_INVALID_ARG, or a translated code. */
int32_t P2PTunnelServer_Listen_Abort(int32_t SID, int32_t CHID);

/** Ends the tunnel session. 0; TUNNEL_ER_NOT_INITIALIZED; TUNNEL_ER_SERVER_NOT_STARTED;
 * TUNNEL_ER_INVALID_ARG; TUNNEL_ER_INVALID_SID. */
int32_t P2PTunnelServer_Disconnect(int32_t SID);

/** The port check for later requests and logins; NULL turns it off. 0 or TUNNEL_ER_NOT_INITIALIZED. */
int32_t P2PTunnelServer_Register_Port_Verify(tunnelPortVerifyCB callback, const void* arg);

/** The service check for later requests and logins; NULL turns it off. 0 or TUNNEL_ER_NOT_INITIALIZED. */
int32_t P2PTunnelServer_Register_Service_Verify(tunnelServiceVerifyCB callback, const void* arg);

/** The session-info callback with login data, which decides each login, also where
 * P2PTunnelServer_Start_Ex gave a callback that sees sessions (that one runs first). 0. */
int32_t P2PTunnelServer_GetSessionInfo(tunnelSessionInfoCB callback, void* arg);

/** The status callback, shared with the agent's. */
void P2PTunnelServer_GetStatus(tunnelStatusCB callback, void* arg);

PELX_END_EXPORTS

#endif
