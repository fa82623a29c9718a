// The bodies of the search on the local network, and of the devices' answers.
#pragma once

#include "wire/fields.h"

namespace pelx {

enum LanRequest : uint32_t { kLanFind, kLanPrecheck, kLanConnect };

enum LanResult : uint32_t {
    kLanFound = 0,
    kLanAccepted = 1,
    kLanNoFreeSession = 3,
    kLanPortRejected = 4,  ///< Or the random ID was refused a short while ago.
    kLanWrongKey = 5,
    kLanAuthDisabled = 6,  ///< The client sent a key, and the device has none.
    kLanAcceptedWithoutAuth = 7,
};

}  // namespace pelx

/// A find leaves the UID and the random ID zero.
struct LAN_SEARCH3 {
    char UID[PELX_UID_LENGTH];
    sockaddr_in ClientAddr;
    uint32_t PELXVersion;
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t ConnectFlag;  ///< pelx::LanRequest.
};
static_assert(pelx::kIsWireRecord<LAN_SEARCH3, 52>);

struct LAN_SEARCH4 {
    char UID[PELX_UID_LENGTH];
    sockaddr_in ClientAddr;
    uint32_t PELXVersion;
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t ConnectFlag;  ///< pelx::LanRequest.
    uint32_t nTarget;      ///< In a find, only devices in this slot (1 to 15) answer.
    uint16_t PELXPort;
    char Key[PELX_AUTH_KEY_LENGTH];
    uint16_t Reserved[3];
};
static_assert(pelx::kIsWireRecord<LAN_SEARCH4, 72>);

struct LAN_SEARCH_R {
    char UID[PELX_UID_LENGTH];
    sockaddr_in ClientAddr;  ///< As the device saw it.
};
static_assert(pelx::kIsWireRecord<LAN_SEARCH_R, 36>);

struct LAN_SEARCH2A_R {
    char UID[PELX_UID_LENGTH];
    sockaddr_in ClientAddr;
    char DeviceName[129];
    uint8_t Reserved[3];
};
static_assert(pelx::kIsWireRecord<LAN_SEARCH2A_R, 168>);

struct LAN_SEARCH2B_R {
    char UID[PELX_UID_LENGTH];
    sockaddr_in ClientAddr;
    char DeviceName[132];
};
static_assert(pelx::kIsWireRecord<LAN_SEARCH2B_R, 168>);

struct LAN_SEARCH3B_R {
    char UID[PELX_UID_LENGTH];
    sockaddr_in ClientAddr;
    char DeviceName[132];
    uint32_t PELXVersion;
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t Result;  ///< pelx::LanResult.
};
static_assert(pelx::kIsWireRecord<LAN_SEARCH3B_R, 184>);
