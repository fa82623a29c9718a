// The bodies that set a relayed session up, in their order: the client's request, the server's knock at the
// device, the two answers, and the session's information for both peers. The UID is always the device's.
#pragma once

#include "wire/fields.h"

namespace pelx {

/// A device answers a knock with one of the first three; a server may answer a request with any.
enum RelayResult : int32_t {
    kRelayReady = 0,
    kRelayDeviceRefused = -1,
    kRelayPortRejected = -9,

    kRelayServerRefused = -2,
    kRelayNoSuchDevice = -3,
    kRelayDeviceBusy = -4,  ///< With another client's request.
    kRelayNotForThisDevice = -5,
    kRelayDeviceMultiLogin = -6,
    kRelayInProgress = -7,
    kRelayDeviceAsleep = -8,
    kRelayWrongKey = -22,
    kRelayAuthNotSupported = -23,
};

}  // namespace pelx

struct RLY_REQUEST {
    char UID[PELX_UID_LENGTH];
};
static_assert(pelx::kIsWireRecord<RLY_REQUEST, 20>);

struct RLY_REQUEST2 {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t TimeoutMS;
};
static_assert(pelx::kIsWireRecord<RLY_REQUEST2, 32>);

struct RLY_REQUEST3 {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t TimeoutSec;
    uint32_t WakeupTimeoutSec;
};
static_assert(pelx::kIsWireRecord<RLY_REQUEST3, 36>);

struct RLY_REQUEST4 {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t TimeoutS;
    uint32_t WakeupTimeoutS;
    uint16_t PELXPort;
    uint16_t reserved;
    char Key[PELX_AUTH_KEY_LENGTH];
};
static_assert(pelx::kIsWireRecord<RLY_REQUEST4, 48>);

struct RLY_KNOCK {
    char UID[PELX_UID_LENGTH];
};
static_assert(pelx::kIsWireRecord<RLY_KNOCK, 20>);

struct RLY_KNOCK2 {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
};
static_assert(pelx::kIsWireRecord<RLY_KNOCK2, 28>);

struct RLY_KNOCK3 {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint16_t PELXPort;
    uint16_t Reserved;
};
static_assert(pelx::kIsWireRecord<RLY_KNOCK3, 32>);

/// Answers a knock that has no random ID.
struct RLY_KNOCK_R {
    char UID[PELX_UID_LENGTH];
    int32_t Result;  ///< pelx::RelayResult.
};
static_assert(pelx::kIsWireRecord<RLY_KNOCK_R, 24>);

struct RLY_KNOCK_R2 {
    char UID[PELX_UID_LENGTH];
    int32_t Result;  ///< pelx::RelayResult.
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
};
static_assert(pelx::kIsWireRecord<RLY_KNOCK_R2, 32>);

struct RLY_REQUEST_R {
    char UID[PELX_UID_LENGTH];
    int32_t Result;  ///< pelx::RelayResult.
};
static_assert(pelx::kIsWireRecord<RLY_REQUEST_R, 24>);

struct RLY_REQUEST_R2 {
    char UID[PELX_UID_LENGTH];
    int32_t Result;  ///< pelx::RelayResult.
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
};
static_assert(pelx::kIsWireRecord<RLY_REQUEST_R2, 32>);

struct RLY_SESSION_INFO_REQ {
    char UID[PELX_UID_LENGTH];
};
static_assert(pelx::kIsWireRecord<RLY_SESSION_INFO_REQ, 20>);

struct RLY_SESSION_INFO_REQ3 {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t Flag;  ///< 1 when the client has chosen this server.
    uint32_t PELXVersion;
    uint32_t PELXProtocolVersion;
    uint32_t ClientNAT;
};
static_assert(pelx::kIsWireRecord<RLY_SESSION_INFO_REQ3, 44>);

/// The addresses in every form are the public ones that the server sees.
struct RLY_SESSION_INFO {
    char UID[PELX_UID_LENGTH];
    uint32_t SID;  ///< The relay's number for the session, in its low 16 bits.
    sockaddr_in ClientAddr;
    sockaddr_in DeviceAddr;
};
static_assert(pelx::kIsWireRecord<RLY_SESSION_INFO, 56>);

struct RLY_SESSION_INFO2 {
    char UID[PELX_UID_LENGTH];
    uint32_t SID;  ///< The relay's number for the session, in its low 16 bits.
    sockaddr_in ClientAddr;
    sockaddr_in DeviceAddr;
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t ClientPELXVersion;
    uint32_t DevicePELXVersion;
    uint32_t ClientProtocolVersion;
    uint32_t DeviceProtocolVersion;
};
static_assert(pelx::kIsWireRecord<RLY_SESSION_INFO2, 80>);

struct RLY_SESSION_INFO3 {
    char UID[PELX_UID_LENGTH];
    uint32_t SID;  ///< The relay's number for the session, in its low 16 bits.
    sockaddr_in ClientAddr;
    sockaddr_in DeviceAddr;
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t ClientPELXVersion;
    uint32_t DevicePELXVersion;
    uint32_t ClientProtocolVersion;
    uint32_t DeviceProtocolVersion;
    uint32_t ClientNAT;
    uint32_t DeviceNAT;
};
static_assert(pelx::kIsWireRecord<RLY_SESSION_INFO3, 88>);

struct RLY_SESSION_INFO_R {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
};
static_assert(pelx::kIsWireRecord<RLY_SESSION_INFO_R, 28>);
