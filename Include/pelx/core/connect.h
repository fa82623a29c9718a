/*
 * Opening a session: a client connects to a device by its UID, and the device listens for its clients.
 *
 * A connect searches the local network, punches holes through the NATs and asks for a relay, and returns as
 * soon as one path works; the session may move to a better one later. Connects and listens block, so do not
 * call them from one of the library's callbacks. Every session that they answer needs a PELX_Session_Close.
 */
#ifndef PELX_CORE_CONNECT_H
#define PELX_CORE_CONNECT_H

#include "pelx/core/types.h"

/** In place of a SID, makes PELX_Connect_ByUID_Parallel_ByPort take a free one. */
enum { PELX_ANY_SID = -64 };

/** How connects go about their work. Each field is 0 or 1; only IsParallel is 1 at first. */
typedef struct st_ConnectOption {
    int8_t IsParallel;               /**< Punch holes and ask for a relay at once, if the device can. */
    int8_t IsLowConnectionBandwidth; /**< Send each request to a server once, not to a second port too, and
                                          do not predict ports towards a symmetric NAT. */
    int8_t IsP2PRequestRoundRobin;   /**< Ask the servers in turn, not all at once. */
    int8_t IsNotToCheckLanIpforP2P;  /**< Do not take a peer with a private address to be on the LAN. */
    int8_t IsServer;                 /**< Never use TCP. */
} st_ConnectOption;

PELX_BEGIN_EXPORTS

/**
 * Connects to a device, with its key, in a SID from PELX_Get_SessionID. Such connects run side by side. It
 * blocks for a few round trips as a rule, and without a time-out in the input for minutes at worst. The
 * time-out counts from the call, also while the connect waits for one started by PELX_Connect_ByUID, and
 * holds however the servers behave: silent, or ending half-way through an answer over TCP.
 *
 * A failure gives the SID back, except for PELX_ER_INVALID_ARG, PELX_ER_NOT_SUPPORT and PELX_ER_INVALID_SID.
 * @param UID 20 letters or digits; what follows them is ignored.
 * @return The SID, or
 *         - PELX_ER_INVALID_ARG, PELX_ER_NOT_SUPPORT (the integrity mode) or PELX_ER_INVALID_UID;
 *         - PELX_ER_INVALID_SID unless the SID is reserved and idle, or when it is closed meanwhile;
 *         - PELX_ER_NOT_INITIALIZED, also when the core is stopped meanwhile;
 *         - PELX_ER_CONNECT_IS_STOPPED, PELX_ER_TIMEOUT or PELX_ER_SOCKET_FAILED;
 *         - PELX_ER_UID_REFUSED for this node's own UID, or one that is not served over TCP;
 *         - for want of a master: PELX_ER_MASTER_NOT_RESOLVED, PELX_ER_MASTER_NOT_RESPONDING or
 *           PELX_ER_TCP_MASTER_NOT_RESPONDING;
 *         - for want of a server: PELX_ER_FAIL or PELX_ER_TCP_SERVER_CONNECT_FAILED;
 *         - for want of the device: PELX_ER_DEVICE_OFFLINE, PELX_ER_DEVICE_IS_SLEEP or
 *           PELX_ER_CAN_NOT_FIND_DEVICE;
 *         - for want of a path: PELX_ER_CONNECT_FAILED or PELX_ER_DEVICE_NO_RELAY;
 *         - when the device refuses: PELX_ER_WRONG_AUTH_KEY, PELX_ER_DEVICE_AUTH_DISABLED,
 *           PELX_ER_PORT_REJECTED, PELX_ER_DEVICE_EXCEED_MAX_SESSION or PELX_ER_DEVICE_NOT_LISTENING.
 */
int32_t PELX_Connect_ByUIDEx(const char* UID, int32_t SID, const PELXConnectInput* input);

/** The same without key or time-out. A SID beyond the table gives PELX_ER_EXCEED_MAX_SESSION. */
int32_t PELX_Connect_ByUID_Parallel(const char* UID, int32_t SID);

/** As PELX_Connect_ByUIDEx without key or time-out, to a PELX port. The SID may be PELX_ANY_SID. */
int32_t PELX_Connect_ByUID_Parallel_ByPort(const char* UID, int32_t SID, uint16_t PELXPort);

/**
 * As PELX_Connect_ByUIDEx without key or time-out, in a free SID; PELX_ER_EXCEED_MAX_SESSION when there is
 * none. While such a connect runs, no other connect starts.
 */
int32_t PELX_Connect_ByUID(const char* UID);

/**
 * The general form of all connects.
 * @param SID A reserved one, or any negative number to connect as PELX_Connect_ByUID does.
 * @param input Taken as it is, without checks; may be NULL.
 */
int32_t PELX_Connect_UDP(const char* UID, int32_t SID, uint16_t PELXPort, const PELXConnectInput* input);

/** Ends the running connect that took its own SID with PELX_ER_CONNECT_IS_STOPPED. Does not block. */
void PELX_Connect_Stop(void);

/**
 * Ends the connect in a reserved SID with PELX_ER_CONNECT_IS_STOPPED, even one that has yet to be called.
 * Does not block.
 * @return 0, PELX_ER_NOT_INITIALIZED, or PELX_ER_INVALID_SID for a SID outside the table or one that an
 *         online check borrows.
 */
int32_t PELX_Connect_Stop_BySID(int32_t SID);

/**
 * Sets the options, at any time; they outlast a stop of the core. Does not block.
 * @return 0, or PELX_ER_INVALID_ARG for NULL or at the first field that is neither 0 nor 1; the fields
 *         before that one are taken.
 */
int32_t PELX_Set_Connection_Option(const st_ConnectOption* option);

/**
 * On a device, blocks until a client has connected, and answers its session, which may have ended already.
 * Clients are refused until the first listen; from then on they also get in between listens.
 * @param Timeout_ms Rounded down to a multiple of 10; 0 for no limit.
 * @return The SID, PELX_ER_TIMEOUT, PELX_ER_LISTEN_EXITED, PELX_ER_MEM_INSUFFICIENT,
 *         PELX_ER_EXCEED_MAX_SESSION when no SID is free, or PELX_ER_NOT_INITIALIZED, also when the core is
 *         stopped meanwhile.
 */
int32_t PELX_Listen(uint32_t Timeout_ms);

/** Ends the listens that are waiting, and no later one, with PELX_ER_LISTEN_EXITED. Does not block. */
void PELX_Listen_Exit(void);

PELX_END_EXPORTS

#endif
