// The bodies with which a device registers at its P2P servers, stays registered, goes to sleep and is
// woken. A device without a key sends zeros in its place.
#pragma once

#include "wire/fields.h"

/// The units that follow DEVICE_REGISTER.
enum QDU_DEVICE_REGISTER_TYPE : int8_t {
    QDU_DEVICE_REGISTER_INFO = 1,
    QDU_DEVICE_REGISTER_PLATFORM = 2,
};

namespace pelx {

/// Goes into szPattern without its terminator.
inline constexpr char kWakeUpPattern[] = "WakeUpMsg!!!";

}  // namespace pelx

struct DEVICE_REGISTER {
    char UID[PELX_UID_LENGTH];
    uint32_t QDUNum;  ///< Units that follow.
};
static_assert(pelx::kIsWireRecord<DEVICE_REGISTER, 24>);

struct DEVICE_REGISTER_INFO {
    sockaddr_in LanAddr;
    uint32_t PELXVersion;
    uint32_t NAT;
    char Key[PELX_AUTH_KEY_LENGTH];
    uint32_t Timestamp;  ///< Seconds of the time of day.
};
static_assert(pelx::kIsWireRecord<DEVICE_REGISTER_INFO, 36>);

/// The unit is as long as the sender's version text; this is the size of ours.
struct DEVICE_REGISTER_PLATFORM {
    char Platform[30];  ///< Terminated.
};
static_assert(pelx::kIsWireRecord<DEVICE_REGISTER_PLATFORM, 30>);

struct DEVICE_REGISTER_R {
    char UID[PELX_UID_LENGTH];
    uint8_t ServerType;
    uint8_t Reserved[3];
    uint32_t Timestamp;
};
static_assert(pelx::kIsWireRecord<DEVICE_REGISTER_R, 28>);

struct DEVICE_REGISTER_ALIVE {
    char UID[PELX_UID_LENGTH];
    char Key[PELX_AUTH_KEY_LENGTH];
    uint32_t Timestamp;
};
static_assert(pelx::kIsWireRecord<DEVICE_REGISTER_ALIVE, 32>);

struct DEVICE_REGISTER_ALIVE_R {
    char UID[PELX_UID_LENGTH];
    sockaddr_in WanAddr;  ///< The device's, as the server saw it.
    uint32_t Timestamp;   ///< Of the message that this answers.
};
static_assert(pelx::kIsWireRecord<DEVICE_REGISTER_ALIVE_R, 40>);

/// The server wants a full register again.
struct NOTIFY_DEVICE_REGISTER {
    char UID[PELX_UID_LENGTH];
};
static_assert(pelx::kIsWireRecord<NOTIFY_DEVICE_REGISTER, 20>);

struct DEVICE_REGISTER_SLEEP {
    char UID[PELX_UID_LENGTH];
    char Key[PELX_AUTH_KEY_LENGTH];
    uint32_t SerialNo;  ///< The random ID of this sleep.
};
static_assert(pelx::kIsWireRecord<DEVICE_REGISTER_SLEEP, 32>);

struct DEVICE_REGISTER_SLEEP_R {
    char UID[PELX_UID_LENGTH];
};
static_assert(pelx::kIsWireRecord<DEVICE_REGISTER_SLEEP_R, 20>);

/// Prepared ahead, for the low-power module to send while the device sleeps.
struct SLEEPING_DEVICE {
    char UID[PELX_UID_LENGTH];
    uint32_t SerialNo;
};
static_assert(pelx::kIsWireRecord<SLEEPING_DEVICE, 24>);

/// MSG_WAKEUP_DEVICE.
struct _PELX_WakeUp {
    char szUID[PELX_UID_LENGTH];
    char szPattern[12];
};
static_assert(pelx::kIsWireRecord<_PELX_WakeUp, 32>);
