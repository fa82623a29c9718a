// The bodies with which a node finds its P2P servers at a master and greets them, and with which a client
// asks them about a device.
#pragma once

#include "wire/fields.h"

/// The units that follow DEVICE_INFO5.
enum _QOVA_DATA_UNIT_TYPE : int8_t {
    QDU_TYPE_VPG = 1,           ///< A VPG.
    QDU_TYPE_P2PSERV_LIST = 2,  ///< An array of sockaddr_in.
    QDU_TYPE_FEATURE_BITMAP = 3,
    QDU_TYPE_RLYSERV_LIST = 4,
    QDU_TYPE_WAN_ADDR = 5,
    QDU_TYPE_P2PSERV_LIST_ECC = 9,
};

namespace pelx {

inline constexpr uint8_t kDeviceInfoVersion = 6;

enum AuthorizationResult : uint32_t { kAuthorizationWrongKey = 2, kAuthorizationDisabled = 3 };

enum DeviceStatusBit : uint32_t {
    kDeviceStatusOnline = 0x01,
    kDeviceStatusUndecided = 0x10,  ///< On its own it means neither online nor offline.
};

}  // namespace pelx

struct QUERY_DEVICE_INFO5 {
    char UID[PELX_UID_LENGTH];
    char realm[16];
    uint8_t DevInfoVer;  ///< pelx::kDeviceInfoVersion.
    uint8_t character;   ///< The sender's characterType_e.
};
static_assert(pelx::kIsWireRecord<QUERY_DEVICE_INFO5, 38>);

/// MSG_QUERY_DEVICE5_R.
struct DEVICE_INFO5 {
    char UID[PELX_UID_LENGTH];
    uint8_t Token[16];
    sockaddr_in YourWanIP;
    uint8_t DevInfoVer;
    uint8_t reserve;
    uint16_t QDUNum;  ///< Units that follow.
};
static_assert(pelx::kIsWireRecord<DEVICE_INFO5, 56>);

/// A group of devices that share their servers.
struct VPG {
    uint16_t VID;
    uint16_t PID;
    uint16_t GID;
};
static_assert(pelx::kIsWireRecord<VPG, 6>);

struct HELLO2_REQUEST {
    uint32_t SerialNo;
    uint16_t InstanceID;  ///< Differs from one start of the core to the next.
    int8_t CorD;          ///< The sender's characterType_e.
    uint8_t Reserved;
};
static_assert(pelx::kIsWireRecord<HELLO2_REQUEST, 8>);

struct HELLO1_R {
    sockaddr_in YourAddr;
};
static_assert(pelx::kIsWireRecord<HELLO1_R, 16>);

struct HELLO2_R {
    sockaddr_in YourAddr;
    uint32_t SerialNo;
    uint16_t InstanceID;
    uint8_t Reserved[2];
};
static_assert(pelx::kIsWireRecord<HELLO2_R, 24>);

struct P2P_PRECHECK1 {
    char UID[PELX_UID_LENGTH];
};
static_assert(pelx::kIsWireRecord<P2P_PRECHECK1, 20>);

struct P2P_PRECHECK2 {
    char UID[PELX_UID_LENGTH];
    uint32_t ResendTime;
    char Key[PELX_AUTH_KEY_LENGTH];
};
static_assert(pelx::kIsWireRecord<P2P_PRECHECK2, 32>);

/// All three precheck answers have this form or the next. They describe the device.
struct P2P_PRECHECK1_R {
    char UID[PELX_UID_LENGTH];
    uint32_t LastLogin;  ///< Seconds ago.
    uint32_t LoginCount;
    uint32_t RLYCount;
    uint16_t BandWidth;
    uint8_t IsSameWan;
    uint8_t PunchVersion;
    uint32_t NAT;
    uint32_t PELXVersion;
};
static_assert(pelx::kIsWireRecord<P2P_PRECHECK1_R, 44>);

struct P2P_PRECHECK2_EX_R {
    char UID[PELX_UID_LENGTH];
    uint32_t LastLogin;  ///< Seconds ago.
    uint32_t LoginCount;
    uint32_t RLYCount;
    uint16_t BandWidth;
    uint8_t IsSameWan;
    uint8_t PunchVersion;
    uint32_t NAT;
    uint32_t PELXVersion;
    uint8_t IsDeviceUseAuthKey;
    uint8_t Reserved[3];
};
static_assert(pelx::kIsWireRecord<P2P_PRECHECK2_EX_R, 48>);

struct DEVICE_NOT_LOGIN {
    char UID[PELX_UID_LENGTH];
};
static_assert(pelx::kIsWireRecord<DEVICE_NOT_LOGIN, 20>);

struct NO_TCP_SUPPORT {
    char UID[PELX_UID_LENGTH];
};
static_assert(pelx::kIsWireRecord<NO_TCP_SUPPORT, 20>);

/// MSG_DEVICE_IS_SLEEP.
struct DEVICE_CURRENT_STATUS {
    char UID[PELX_UID_LENGTH];
    int8_t Status[4];
};
static_assert(pelx::kIsWireRecord<DEVICE_CURRENT_STATUS, 24>);

struct DEVICE_CURRENT_STATUS2 {
    char UID[PELX_UID_LENGTH];
    int8_t Status[4];
    uint32_t LastLogin;  ///< Seconds ago.
};
static_assert(pelx::kIsWireRecord<DEVICE_CURRENT_STATUS2, 28>);

struct AUTHORIZATION_FAILED {
    char UID[PELX_UID_LENGTH];
    uint32_t Result;  ///< pelx::AuthorizationResult.
};
static_assert(pelx::kIsWireRecord<AUTHORIZATION_FAILED, 24>);

struct CHECK_DEVICE_STATUS {
    char UID[PELX_UID_LENGTH];
    char Key[PELX_AUTH_KEY_LENGTH];
};
static_assert(pelx::kIsWireRecord<CHECK_DEVICE_STATUS, 28>);

struct CHECK_DEVICE_STATUS_R {
    char UID[PELX_UID_LENGTH];
    uint32_t DeviceStatus;  ///< pelx::DeviceStatusBit.
    uint32_t LastLoginTime;
};
static_assert(pelx::kIsWireRecord<CHECK_DEVICE_STATUS_R, 28>);
