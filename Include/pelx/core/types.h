/* The connection core's result codes, limits and the types that its calls share. */
#ifndef PELX_CORE_TYPES_H
#define PELX_CORE_TYPES_H

#include <stdint.h>

#include "pelx/common.h"

enum {
    PELX_UID_LENGTH = 20,       /**< Letters or digits in a device's UID; case does not matter. */
    PELX_AUTH_KEY_LENGTH = 8,   /**< Letters or digits in a device's authentication key. */
    PELX_MAX_CHANNELS = 32,     /**< Channels of a session, numbered from 0. */
    PELX_MAX_PACKET_SIZE = 1388 /**< The most bytes that one write to a channel takes. */
};

/** Results of the PELX_ calls. Success is 0, or a session ID or count. */
enum {
    PELX_ER_NoERROR = 0,                     /**< Success. */
    PELX_ER_FAIL = -1,                       /**< No server answered. */
    PELX_ER_MASTER_NOT_RESOLVED = -2,        /**< The masters' host name does not resolve. */
    PELX_ER_ALREADY_INITIALIZED = -3,        /**< The core is running already. */
    PELX_ER_TASK_CREATE_FAILED = -5,         /**< A thread or periodic task could not be started. */
    PELX_ER_SOCKET_FAILED = -6,              /**< A socket could not be opened or bound. */
    PELX_ER_INVALID_UID = -10,               /**< The UID is not 20 letters or digits. */
    PELX_ER_LOGIN_ALREADY_CALLED = -11,      /**< The device is logged in, or logging in. */
    PELX_ER_NOT_INITIALIZED = -12,           /**< The core is not running, or was stopped meanwhile. */
    PELX_ER_TIMEOUT = -13,                   /**< The call's time-out passed. */
    PELX_ER_INVALID_SID = -14,               /**< No session in the right state has this ID. */
    PELX_ER_EXCEED_MAX_SESSION = -18,        /**< Every session ID is in use. */
    PELX_ER_CAN_NOT_FIND_DEVICE = -19,       /**< No server knows where the device is. */
    PELX_ER_SESSION_CLOSE_BY_REMOTE = -22,   /**< The peer closed the session; close it here too. */
    PELX_ER_REMOTE_TIMEOUT_DISCONNECT = -23, /**< The peer fell silent; close the session. */
    PELX_ER_DEVICE_NOT_LISTENING = -24,      /**< An old device is not listening. */
    PELX_ER_CH_NOT_ON = -26,                 /**< The channel is off, or does not exist. */
    PELX_ER_CONNECT_IS_STOPPED = -27,        /**< Another thread stopped the connect. */
    PELX_ER_NO_FREE_CHANNEL = -31,           /**< All channels are on. */
    PELX_ER_TCP_MASTER_NOT_RESPONDING = -32, /**< No master answers over TCP. */
    PELX_ER_TCP_SERVER_CONNECT_FAILED = -33, /**< No P2P server can be reached over TCP. */
    PELX_ER_LISTEN_EXITED = -39,             /**< PELX_Listen_Exit ended the listen. */
    PELX_ER_UID_REFUSED = -40,               /**< The UID is our own, or is not served over TCP. */
    PELX_ER_CONNECT_FAILED = -42,            /**< Neither a direct path nor a relay came about. */
    PELX_ER_DEVICE_NO_RELAY = -43,           /**< The device may not use a relay. */
    PELX_ER_INVALID_ARG = -46,               /**< An argument is missing or out of range. */
    PELX_ER_NO_PARTIAL_ENCRYPTION = -47,     /**< The peer cannot take partly scrambled packets. */
    PELX_ER_DEVICE_EXCEED_MAX_SESSION = -48, /**< The device has no free session. */
    PELX_ER_ABORTED = -52,                   /**< The caller's abort flag was raised. */
    PELX_ER_SERVER_NOT_SUPPORT = -54,        /**< The servers are too old for this. */
    PELX_ER_NO_PATH = -55,                   /**< The session lost the socket that it ran on. */
    PELX_ER_SERVICE_IS_NOT_STARTED = -56,    /**< No background search is running. */
    PELX_ER_SEARCH_ALREADY_STARTED = -57,    /**< A background search is running already. */
    PELX_ER_MEM_INSUFFICIENT = -58,          /**< Memory ran out. */
    PELX_ER_MASTER_NOT_RESPONDING = -60,     /**< No master answers. */
    PELX_ER_CONNECTION_MANAGER_FAILED = -61, /**< The core's own threads or tasks could not start. */
    PELX_ER_NOT_SUPPORT = -63,               /**< This library does not offer that. */
    PELX_ER_DEVICE_IS_SLEEP = -64,           /**< The device is asleep. */
    PELX_ER_PORT_REJECTED = -67,             /**< The device does not listen on that PELX port. */
    PELX_ER_WRONG_AUTH_KEY = -68,            /**< The device has another authentication key. */
    PELX_ER_DEVICE_AUTH_DISABLED = -69,      /**< A key was given, but the device has none. */
    PELX_ER_DID_NOT_LOGIN = -70,             /**< The device has not logged in. */
    PELX_ER_UNKNOWN_AUTH_TYPE = -71,         /**< The device logged in without a key. */
    PELX_ER_DEVICE_OFFLINE = -90             /**< The servers say that the device is not logged in. */
};

/** How a client proves that it may reach a device. */
typedef enum PELXAuthenticationType PELX_ENUM_BASE { AUTHENTICATE_BY_KEY = 0 } PELXAuthenticationType;

/** Sessions always run in the compatibility mode; asking for integrity is refused. */
typedef enum PELXDataTransmitMode PELX_ENUM_BASE {
    PELX_DATA_TRANSMIT_ADAPTATION_MODE = 0,   /**< Taken, and run as the compatibility mode. */
    PELX_DATA_TRANSMIT_INTEGRITY_MODE = 1,    /**< Refused with PELX_ER_NOT_SUPPORT. */
    PELX_DATA_TRANSMIT_COMPATIBILITY_MODE = 2 /**< What every session runs. */
} PELXDataTransmitMode;

/** The way by which a session reaches its peer. */
typedef enum pelxConnectMode_e PELX_ENUM_BASE {
    CONN_MODE_P2P_MODE = 0, /**< Directly, through holes punched in the NATs. */
    CONN_MODE_RLY_MODE = 1, /**< Through a relay server. */
    CONN_MODE_LAN_MODE = 2  /**< Directly, on the local network. */
} pelxConnectMode_e;

/** What the servers' answers tell about the NAT in front of a node. */
typedef enum _NAT_TYPE_E PELX_ENUM_BASE {
    NAT_UNKNOWN = 0,         /**< Fewer than two servers have answered. */
    NAT_IP_RESTRICTED = 1,   /**< It lets in packets from where the node never sent. */
    NAT_PORT_RESTRICTED = 2, /**< It uses one public port for all destinations. */
    NAT_SYMMETRIC = 3,       /**< It picks a new public port for each destination. */
    TCP_USE_ONLY = 10        /**< The device is logged in over TCP. */
} _NAT_TYPE_E;

/** The kind of a datagram on a channel. */
typedef enum PELXDataType PELX_ENUM_BASE {
    PELX_SIMPLE_DATA = 0, /**< The application's bytes as they are. */
    PELX_DTLS_DATA = 1    /**< A record of the secure channel. */
} PELXDataType;

/** Why a channel's close callback is called. */
typedef enum _PELX_CHANNEL_STATUS PELX_ENUM_BASE {
    PELX_CHANNEL_OK = 0,    /**< Not passed to the callback. */
    PELX_DEINITIALIZED = 1, /**< PELX_DeInitialize is running. */
    PELX_SESSION_CLOSE = 2  /**< PELX_Session_Close is running. */
} PELXChannelStatus_e;

/**
 * Tells that a session ended, with PELX_ER_SESSION_CLOSE_BY_REMOTE on the receive thread or
 * PELX_ER_REMOTE_TIMEOUT_DISCONNECT on the task thread. It may close the session; it must not wait.
 */
typedef void (*sessionStatusCB)(int32_t SID, int32_t error);
/** Another name for sessionStatusCB. */
typedef sessionStatusCB pelxSessionCheckFn;

/** What a client gives to PELX_Connect_ByUIDEx. */
typedef struct PELXConnectInput {
    uint32_t cb;                                /**< sizeof(PELXConnectInput). */
    PELXAuthenticationType authentication_type; /**< AUTHENTICATE_BY_KEY. */
    char auth_key[PELX_AUTH_KEY_LENGTH];        /**< The device's key, with no terminator. */
    char device_region[129];                    /**< The device's region; empty for the library's. */
    uint32_t timeout;                           /**< Seconds until PELX_ER_TIMEOUT; 0 for no limit. */
    PELXDataTransmitMode data_transmit_mode;    /**< Adaptation or compatibility. */
} PELXConnectInput;

#endif
