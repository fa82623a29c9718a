/* A client's question to a device's P2P servers: is the device online, and when did it last log in? */
#ifndef PELX_CORE_ONLINE_H
#define PELX_CORE_ONLINE_H

#include "pelx/core/types.h"

/** What a client may tell PELX_Check_Device_OnlineEx about the device. */
typedef struct PELXCheckDeviceInput {
    uint32_t cb;                                /**< sizeof(PELXCheckDeviceInput), 148. */
    PELXAuthenticationType authentication_type; /**< AUTHENTICATE_BY_KEY. */
    char auth_key[PELX_AUTH_KEY_LENGTH];        /**< The device's key, with no terminator. */
    char device_region[129];                    /**< The device's region; empty for the library's. */
} PELXCheckDeviceInput;

/** What the server that saw the device's latest login says. */
typedef struct PELXCheckDeviceOutput {
    uint32_t Status;             /**< 1 online, 0 offline; left as it was when that server cannot tell. */
    uint32_t LastLoginTimestamp; /**< The device's last login, in that server's seconds. */
} PELXCheckDeviceOutput;

PELX_BEGIN_EXPORTS

/**
 * Asks every P2P server of the device, over TCP, for its status, and reports that of the server which saw the
 * latest login. It blocks for up to timeout_ms, however the masters and servers behave (silent, leaving TCP
 * connects unanswered, or ending half-way through an answer), and a little longer while the step under way
 * looks at its stop; the work runs on a thread of its own, "pelx_check_device". It borrows one session ID
 * while it runs, which is no caller's: PELX_Session_Close, a connect or PELX_Connect_Stop_BySID that names it
 * leaves it to the check.
 * @param UID 20 letters or digits; what follows them is ignored.
 * @param input Null, or a record whose key is checked by the servers.
 * @param output Filled on success.
 * @param abort Null, or a flag that ends the call within 100 ms once it is not 0.
 * @return 0, or
 *         - PELX_ER_NOT_INITIALIZED, PELX_ER_INVALID_ARG, PELX_ER_INVALID_UID, PELX_ER_SOCKET_FAILED;
 *         - PELX_ER_EXCEED_MAX_SESSION when no session ID is free, PELX_ER_TASK_CREATE_FAILED;
 *         - PELX_ER_ABORTED;
 *         - the code of the lookup of the masters or of the server-list query, or PELX_ER_SOCKET_FAILED when
 *           no server can be connected;
 *         - PELX_ER_DEVICE_OFFLINE when a server says that the device is not logged in there;
 *         - PELX_ER_SERVER_NOT_SUPPORT when every server that was reached is too old to answer;
 *         - PELX_ER_TIMEOUT otherwise.
 */
int32_t PELX_Check_Device_OnlineEx(const char* UID, const PELXCheckDeviceInput* input,
                                   PELXCheckDeviceOutput* output, uint32_t timeout_ms, int32_t* abort);

PELX_END_EXPORTS

#endif
