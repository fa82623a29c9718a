/* The device's side: logging in under its UID, so that clients can find it, and watching that login. */
#ifndef PELX_CORE_DEVICE_H
#define PELX_CORE_DEVICE_H

#include "pelx/core/types.h"

/** The bits of the login information. PELX_DeInitialize clears them all. */
enum {
    PELX_LOGIN_STARTED = 1,   /**< The device has its UID and answers on the local network. */
    PELX_LOGIN_SUCCEEDED = 2, /**< A login call has succeeded. */
    PELX_LOGIN_REGISTERED = 4 /**< A server answers; cleared after four minutes in which none has. */
};

/**
 * Receives all the login bits after a change: on the thread of the login call for the first two, on the
 * receive thread when PELX_LOGIN_REGISTERED is set, and on the task thread when it is cleared. It must not
 * wait, nor stop the core.
 */
typedef void (*loginInfoCB)(uint32_t nLoginInfo);

/** What a device gives to PELX_Device_LoginEx. */
typedef struct DeviceLoginInput {
    uint32_t cb;                                /**< sizeof(DeviceLoginInput). */
    PELXAuthenticationType authentication_type; /**< AUTHENTICATE_BY_KEY. */
    char auth_key[PELX_AUTH_KEY_LENGTH];        /**< Letters or digits, with no terminator. */
} DeviceLoginInput;

/** What a logged-in device does about servers that it reaches badly over UDP. */
typedef enum PELXDeviceAdaptionMode PELX_ENUM_BASE {
    /** Nothing. */
    PELX_DEVICE_ADAPTION_MODE_NONE = 0,
    /** It avoids them as relays, and moves its login to TCP when all of them are bad. */
    PELX_DEVICE_ADAPTION_MODE_CHOOSE_BEST_UDP_SERVER_OR_SWITCH_TO_TCP = 1
} PELXDeviceAdaptionMode;

PELX_BEGIN_EXPORTS

/**
 * Registers this node as a device at its P2P servers, over TCP where UDP does not get through, and keeps it
 * registered until the core is stopped. It blocks until a server has answered: three round trips as a rule,
 * and minutes at worst. Masters or servers that fall silent, also half-way through an answer over TCP, hold
 * each step no longer than its own time-out: 5 s for the masters' answer over UDP and again over TCP, 5 s for
 * the servers' greeting and 60 s for their answer to the register.
 *
 * A login that fails on the network may be repeated. Meanwhile the device answers on the local network under
 * its UID, and a key from an earlier PELX_Device_LoginEx stays in force.
 * @param UID 20 letters or digits; what follows them is ignored.
 * @param DeviceName, DevicePWD Ignored.
 * @return 0, or
 *         - PELX_ER_NOT_INITIALIZED, also when the core is stopped meanwhile;
 *         - PELX_ER_INVALID_UID; after three malformed UIDs the process gets this for any UID;
 *         - PELX_ER_LOGIN_ALREADY_CALLED while a login runs, or after one has succeeded;
 *         - PELX_ER_SOCKET_FAILED or PELX_ER_CONNECTION_MANAGER_FAILED;
 *         - PELX_ER_MASTER_NOT_RESOLVED, PELX_ER_MASTER_NOT_RESPONDING or PELX_ER_UID_REFUSED, of the
 * masters;
 *         - PELX_ER_SERVER_NOT_SUPPORT when the P2P servers are too old, PELX_ER_FAIL when none answers.
 */
int32_t PELX_Device_Login(const char* UID, const char* DeviceName, const char* DevicePWD);

/**
 * PELX_Device_Login for a device that admits only clients that know its key. A call that is refused
 * (PELX_ER_NOT_INITIALIZED, PELX_ER_INVALID_UID, PELX_ER_LOGIN_ALREADY_CALLED) changes nothing; after any
 * other failure the key guards the device on the local network.
 * @return As PELX_Device_Login, or PELX_ER_INVALID_ARG for a missing or malformed input.
 */
int32_t PELX_Device_LoginEx(const char* UID, const DeviceLoginInput* input);

/**
 * Replaces the device's key and tells the servers, without waiting for their answers; it blocks for some
 * 20 ms. Sessions that exist go on. Even when the key is refused, the device registers again.
 * @param new_key 8 letters or digits; what follows them is ignored.
 * @return 0, PELX_ER_NOT_INITIALIZED, PELX_ER_INVALID_ARG, or PELX_ER_UNKNOWN_AUTH_TYPE for a device that
 *         logged in without a key.
 */
int32_t PELX_Device_Update_Authkey(const char* new_key);

/**
 * Writes the login bits, unless the pointer is NULL. Does not block.
 * @return How many of the keep-alives, which go out every 40 s, were sent since the last answer; or
 *         PELX_ER_NOT_INITIALIZED.
 */
int32_t PELX_Get_Login_Info(uint32_t* pnLoginInfo);

/** Sets the callback for the login bits, which outlasts a stop of the core. NULL leaves the old one. */
void PELX_Get_Login_Info_ByCallBackFn(loginInfoCB pfxLoginInfoFn);

/**
 * Sets the adaption mode, at any time. Does not block.
 * @return 0.
 */
int32_t PELX_Device_Setup_Network_Adaption(PELXDeviceAdaptionMode mode);

/** This library has no Orvila support: these four do nothing, and return PELX_ER_NOT_SUPPORT. */
int32_t PELX_Set_Master_Pub_Key(const char* key);
int32_t PELX_Client_Connect_By_Orvila(void* client_ctx, const char* rent_token, const char* realm,
                                      uint32_t timeout_msec, uint32_t* abort_flag);
int32_t PELX_Device_Login_By_Orvila(void* device_ctx);
int32_t PELX_Device_Listen_By_Orvila(void* device_ctx, uint32_t timeout_msec);

PELX_END_EXPORTS

#endif
