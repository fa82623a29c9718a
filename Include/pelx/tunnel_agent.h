/*
 * The tunnel's agent, in the application that reaches a device: it opens tunnel sessions to devices and
 * maps local TCP ports to ports or named services of a device. Mappings listen on every local address.
 *
 * Threads: for each session "tnl_agt_tnlhdlr" (its message reader) and "tnl_read_socket"; for each mapping
 * "tnl_agtlisten"; for the agent "tnl_delaychnl" and "tnl_agent_lan_dir". The credentials callback runs on
 * the thread that connects; the status callback on "tnl_sessionstat".
 */
#ifndef PELX_TUNNEL_AGENT_H
#define PELX_TUNNEL_AGENT_H

#include "pelx/tunnel.h"

/**
 * DTLS credentials of the agent, asked as rdtClientAuthCb asks them: its identity and its password, texts of
 * at most identitySize and passwordSize bytes (32 for the password) not counting a terminator. Each buffer
 * holds one byte more than its size, all zeroed, and the library ends each text in that byte itself, so a
 * text of exactly the size given needs no terminator.
 */
typedef void (*tunnelAgentAuthCB)(char* identity, uint32_t identitySize, char* password,
                                  uint32_t passwordSize, const void* arg);

PELX_BEGIN_EXPORTS

/**
 * AUTO: connects to the device by UID on a session of its own, creates the stream on channel 0 and logs in
 * with authData (0 to 1000 bytes, copied). Blocks for up to 30 s for each of the connect, the stream and the
 * login answer. *pnErrFromDeviceCB (when given) receives the server's verdict on the login.
 * A stop ends it with the core's PELX_ER_CONNECT_IS_STOPPED while the session is made, TUNNEL_ER_LOCAL_EXIT
 * while the stream is made, the failed read's RDT_ER_LOCAL_ABORT while it waits for the login answer or for
 * the rest of one that came in part, and
 * TUNNEL_ER_CONNECT_STOPPED between those steps; nothing of the connect is left then.
 * @return The SID of the tunnel session; TUNNEL_ER_NOT_INITIALIZED; TUNNEL_ER_NOT_SUPPORT in MANUAL;
 *         TUNNEL_ER_INVALID_ARG; TUNNEL_ER_LOGIN_REJECTED; TUNNEL_ER_INVALID_UID; TUNNEL_ER_UID_REFUSED;
 *         TUNNEL_ER_DEVICE_OFFLINE; TUNNEL_ER_EXCEED_MAX_SESSION; TUNNEL_ER_CONNECT_STOPPED;
 *         TUNNEL_ER_TASK_CREATE_FAIL; a translated code of the stream; another code of the core.
 */
int32_t P2PTunnelAgent_Connect(const char* UID, const void* authData, int32_t authDataLength,
                               int32_t* pnErrFromDeviceCB);

/** As P2PTunnelAgent_Connect, with the stream inside DTLS and no login data. */
int32_t P2PTunnelAgent_Connect_Ex(const char* UID, tunnelAgentAuthCB fn, const void* arg);

/** As P2PTunnelAgent_Connect, on the SID that the application took with P2PTunnelAgent_GetFreeSession.
 * TUNNEL_ER_CONNECT_STOPPED when P2PTunnelAgent_Connect_Stop_Parallel ended it. */
int32_t P2PTunnelAgent_Connect_Parallel(const char* UID, int32_t SID, const void* authData,
                                        int32_t authDataLength, int32_t* pnErrFromDeviceCB);

/** As P2PTunnelAgent_Connect_Parallel, with DTLS. */
int32_t P2PTunnelAgent_Connect_Parallel_Ex(const char* UID, int32_t SID, tunnelAgentAuthCB fn,
                                           const void* arg);

/**
 * MANUAL: opens the tunnel session on the application's connected client-side session, with the stream on
 * channel CHID (0 to 31). The session stays the application's. Codes as P2PTunnelAgent_Connect_Parallel.
 */
int32_t P2PTunnelAgent_Attach_Connect(int32_t SID, int32_t CHID, const void* authData, int32_t authDataLength,
                                      int32_t* pnErrFromDeviceCB);

/** As P2PTunnelAgent_Attach_Connect, with DTLS. */
int32_t P2PTunnelAgent_Attach_Connect_Ex(int32_t SID, int32_t CHID, tunnelAgentAuthCB fn, const void* arg);

/**
 * Stops every connect of the UID that runs, each at whatever step it is, and closes its session; each
 * connect then returns as its description says. A connect that has opened its tunnel session but not yet
 * returned ends that session itself and answers TUNNEL_ER_CONNECT_STOPPED. Does not block, but for a create
 * that is about to begin: it waits until that create can be broken.
 * @return 0; TUNNEL_ER_NOT_INITIALIZED; TUNNEL_ER_NOT_SUPPORT in MANUAL; TUNNEL_ER_INVALID_ARG for no UID;
 *         TUNNEL_ER_CONNECT_NOT_FOUND when no connect of the UID runs, or when ending its step failed (the
 *         connect is stopped all the same).
 */
int32_t P2PTunnelAgent_Connect_Stop(const char* UID);

/** As P2PTunnelAgent_Connect_Stop, for the one connect of the UID on this SID (the application's, which
 * P2PTunnelAgent_Connect_Parallel was given); other connects of the UID go on. TUNNEL_ER_INVALID_ARG also
 * for a SID outside the session table. */
int32_t P2PTunnelAgent_Connect_Stop_Parallel(const char* UID, int32_t SID);

/** Stops the P2PTunnelAgent_Attach_Connect on this SID and channel; other connects to the same device, on
 * other sessions or channels, go on, and the session stays the application's. Codes as
 * P2PTunnelAgent_Connect_Stop, AUTO being the option that it does not support, and TUNNEL_ER_INVALID_ARG,
 * TUNNEL_ER_INVALID_SID or TUNNEL_ER_NOT_SUPPORT where the connect would refuse the session, or a
 * translated code of the core. */
int32_t P2PTunnelAgent_Attach_Connect_Stop(int32_t SID, int32_t CHID);

/** A free SID of the core for P2PTunnelAgent_Connect_Parallel, TUNNEL_ER_NOT_INITIALIZED or
 * TUNNEL_ER_NO_FREE_SESSION. */
int32_t P2PTunnelAgent_GetFreeSession(void);

/**
 * Ends the tunnel session: its stream, its channels and their sockets, its threads (waited for), and in AUTO
 * the session. Blocks until the peer has acknowledged what the stream had yet to deliver, gave up, or fell
 * silent for 5 s: a peer that lives and reads nothing holds it for as long as it lives, and
 * P2PTunnelAgent_Abort of the SID or P2PTunnelAgentDeInitialize ends that wait at once.
 * A second disconnect or abort of the SID meanwhile waits until this one has ended, then finds nothing
 * left and answers 0. 0, TUNNEL_ER_NOT_INITIALIZED or TUNNEL_ER_INVALID_ARG; 0 says that the session
 * ended, not that all that was written arrived.
 */
int32_t P2PTunnelAgent_Disconnect(int32_t SID);

/** As P2PTunnelAgent_Disconnect, dropping what the stream had not yet delivered: it does not wait for the
 * peer. */
int32_t P2PTunnelAgent_Abort(int32_t SID);

/** The status callback, shared with the server's. */
void P2PTunnelAgent_GetStatus(tunnelStatusCB fn, void* arg);

/** Not offered: TUNNEL_ER_NOT_SUPPORT. */
int32_t P2PTunnelAgent_Connect_By_Orvila(void* clientCtx, const char* token, const char* realm,
                                         uint32_t timeoutMs);
int32_t P2PTunnelAgent_Connect_By_Orvila_Ex(void* clientCtx, const char* validation, const char* realm,
                                            uint32_t timeoutMs);
int32_t P2PTunnelAgent_Connect_Stop_By_Orvila(void* clientCtx);

/**
 * Maps the local TCP port to the device's port (checked with the server first when it verifies ports).
 * Connections accepted on it become channels of the tunnel session. Blocks up to 5 s for the check, or
 * until the session ends (TUNNEL_ER_INVALID_SID).
 * @return The mapping's index 0 to 255; TUNNEL_ER_NOT_INITIALIZED; TUNNEL_ER_INVALID_ARG;
 * TUNNEL_ER_INVALID_SID; TUNNEL_ER_VERIFY_SEND_FAIL; TUNNEL_ER_TIMEOUT; TUNNEL_ER_UNEXPECTED_MESSAGE;
 * TUNNEL_ER_VERIFY_INVALID; TUNNEL_ER_VERIFY_PENDING; TUNNEL_ER_EXCEED_MAX_MAPPING;
 * TUNNEL_ER_BIND_LOCAL_PORT; TUNNEL_ER_LISTEN_LOCAL_PORT; TUNNEL_ER_MEM_INSUFF; TUNNEL_ER_TASK_CREATE_FAIL.
 */
int32_t P2PTunnelAgent_PortMapping(int32_t SID, uint16_t localPort, uint16_t remotePort);

/** As P2PTunnelAgent_PortMapping, to the service the server names serviceID (1 to 32 characters);
 * TUNNEL_ER_SERVICE_VERIFY_DISABLED when the server does not name services. */
int32_t P2PTunnelAgent_ServiceMapping(int32_t SID, uint16_t localPort, const char* serviceID);

/**
 * Stops a mapping and waits for its thread; its open connections go on. The thread never waits for room in
 * the session's stream, so a peer that reads nothing does not hold the stop; nor does a server that never
 * gives its verdict on the port of a LAN-direct connection, or a device that never answers its direct
 * connect: the stop ends those waits, as P2PTunnelAgentDeInitialize does, and closes that connection.
 */
void P2PTunnelAgent_StopPortMapping(uint32_t index);
void P2PTunnelAgent_StopServiceMapping(uint32_t index);

/**
 * Stops each mapping of the array; an index that maps nothing is overwritten with -1 (0xFFFFFFFF), one
 * above 255 skipped. 0; TUNNEL_ER_NOT_INITIALIZED; TUNNEL_ER_INVALID_ARG for no array or when no mapping
 * runs.
 */
int32_t P2PTunnelAgent_StopPortMapping_byIndexArray(uint32_t* indexArray, uint32_t count);

PELX_END_EXPORTS

#endif
