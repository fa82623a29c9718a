/*
 * Starting and stopping the connection core, its settings, and reserving a session ID. The settings need no
 * running core, never block, and count from the next connect or check that reads them.
 */
#ifndef PELX_CORE_SETUP_H
#define PELX_CORE_SETUP_H

#include "pelx/core/types.h"

PELX_BEGIN_EXPORTS

/**
 * Starts the core and its two threads. It does not touch the network yet.
 * @param UDPPort The local port of the socket that all sessions share, in host order; 0 for any.
 * @return 0, PELX_ER_ALREADY_INITIALIZED, PELX_ER_MEM_INSUFFICIENT or PELX_ER_CONNECTION_MANAGER_FAILED.
 *         A failed start leaves nothing behind and may be repeated.
 */
int32_t PELX_Initialize2(uint16_t UDPPort);

/** The older form: it ignores its arguments and is PELX_Initialize2(0). */
int32_t PELX_Initialize(uint16_t UDPPort, const char* P2PHostNamePrimary, const char* P2PHostNameSecondary,
                        const char* P2PHostNameThird, const char* P2PHostNameFourth);

/**
 * Stops the core: wakes every call that waits in it, blocks until those have left and its threads have
 * ended, and drops every session without telling the peers. Stop AV, RDT and the tunnel first, and never
 * call it from one of the library's callbacks.
 *
 * TCP-relay-only mode and the LAN and P2P time-outs return to their defaults; the alive time-out and the
 * number of sessions stay.
 * @return 0, or PELX_ER_NOT_INITIALIZED.
 */
int32_t PELX_DeInitialize(void);

/**
 * Replaces the socket that all sessions share, as after a change of network. It also ends TCP-relay-only mode
 * and forgets what was learnt about the NAT. Sessions that exist can no longer send: close them and connect
 * again. It blocks only for a packet that is being handled; do not call it from one of the library's
 * callbacks.
 * @param nUDPPort The new local port, in host order; 0 for any.
 * @return 0, or PELX_ER_SOCKET_FAILED when the port is taken or the core is not running.
 */
int32_t PELX_ReInitSocket(uint16_t nUDPPort);

/**
 * Sets how many sessions can exist at once, which is 128 until then.
 * @return 0; PELX_ER_INVALID_ARG for a count below 1; PELX_ER_ALREADY_INITIALIZED while the core runs.
 */
int32_t PELX_Set_Max_Session_Number(int32_t count);

/**
 * Reserves the lowest free session ID for a connect, so that another thread can stop that connect.
 * A connect that fails gives the ID back. Does not block.
 * @return The ID, PELX_ER_NOT_INITIALIZED or PELX_ER_EXCEED_MAX_SESSION.
 */
int32_t PELX_Get_SessionID(void);

/**
 * Tells how the session's device has its clients authenticate. Does not block.
 * @return AUTHENTICATE_BY_KEY, -1 for a device without a key, or the error of PELX_Check_Session_Status.
 */
int32_t PELX_GetAuthenticationType(int32_t SID);

/** Writes the core's version, one number a byte with the major one highest. NULL is ignored. */
void PELX_Get_Version(uint32_t* Version);

/** The core's version, as a text that is never freed. */
const char* PELX_Get_Version_String(void);

/** Makes the core log everything, into two files of nMaxSize bytes each (no limit unless positive). */
void PELX_Set_Log_Path(const char* path, int32_t nMaxSize);

/**
 * Sets where and how much the core logs.
 * @return 0, or QOVA_ER_INVALID_ARG for a level above LEVEL_SILENCE or a negative limit.
 */
int32_t PELX_Set_Log_Attr(LogAttr log_attr);

/** Makes logins and connects use TCP alone, until the core is stopped. */
void PELX_TCPRelayOnly_TurnOn(void);

/** Sets the milliseconds for which a connect searches the local network, 60000 until then; 0 skips that. */
void PELX_Setup_LANConnection_Timeout(uint32_t nTimeout);

/** Sets the milliseconds for which a connect punches holes, its whole time until then; 0 skips that. */
void PELX_Setup_P2PConnection_Timeout(uint32_t nTimeout);

/**
 * Sets the seconds of silence after which a session ends with PELX_ER_REMOTE_TIMEOUT_DISCONNECT, which is 60
 * until then. 0 counts as 1, and from 255 on sessions never time out.
 */
void PELX_Setup_Session_Alive_Timeout(uint32_t nTimeout);

/**
 * A client's random IDs are made from its MAC address. Where the system hides that, write one such as
 * "AA:BB:CC:DD:EE:FF" into gstrV4MAC and set gSetMACAddr to 1, before the core is started.
 */
extern int32_t gSetMACAddr;
extern char gstrV4MAC[18];

PELX_END_EXPORTS

#endif
