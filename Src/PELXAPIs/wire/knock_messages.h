// The bodies of hole punching: the client's request, the server's punch-to that tells each peer where the
// other is, and the knocks between the two. The UID is always the device's.
#pragma once

#include "wire/fields.h"

namespace pelx {

enum KnockResult : int8_t { kKnockRefused, kKnockAccepted };

}  // namespace pelx

/// MSG_P2P_REQUEST for a server of protocol 10 or less.
struct P2P_REQUEST2 {
    char UID[PELX_UID_LENGTH];
    sockaddr_in LanAddr[pelx::kMaxLanAddresses];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t ClientNAT;
};
static_assert(pelx::kIsWireRecord<P2P_REQUEST2, 96>);

struct P2P_REQUEST3 {
    char UID[PELX_UID_LENGTH];
    sockaddr_in LanAddr[pelx::kMaxLanAddresses];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t ClientNAT;
    sockaddr_in WanAddr2[pelx::kMaxWanAddresses];
    uint32_t WanAddr2Param[pelx::kMaxWanAddresses];
    char Key[PELX_AUTH_KEY_LENGTH];
    uint32_t Reserve[2];
};
static_assert(pelx::kIsWireRecord<P2P_REQUEST3, 272>);

/// The addresses in every form are the other peer's.
struct PUNCH_TO {
    char UID[PELX_UID_LENGTH];
    sockaddr_in WanAddr;
};
static_assert(pelx::kIsWireRecord<PUNCH_TO, 36>);

struct PUNCH2_TO {
    char UID[PELX_UID_LENGTH];
    sockaddr_in WanAddr;
    sockaddr_in LanAddr[pelx::kMaxLanAddresses];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t ClientNAT;
    uint32_t DeviceNAT;
};
static_assert(pelx::kIsWireRecord<PUNCH2_TO, 116>);

struct PUNCH3_TO {
    char UID[PELX_UID_LENGTH];
    sockaddr_in WanAddr;
    sockaddr_in LanAddr[pelx::kMaxLanAddresses];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint32_t ClientNAT;
    uint32_t DeviceNAT;
    sockaddr_in WanAddr2[pelx::kMaxWanAddresses];    ///< Up to the first address of 0.
    uint32_t WanAddr2Param[pelx::kMaxWanAddresses];  ///< The client reports them back unread.
    uint32_t Reserve[4];
};
static_assert(pelx::kIsWireRecord<PUNCH3_TO, 292>);

/// The knocks and their answers share these forms. This one has the short random ID.
struct P2P_KNOCK {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
};
static_assert(pelx::kIsWireRecord<P2P_KNOCK, 24>);

struct P2P_KNOCK2 {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
};
static_assert(pelx::kIsWireRecord<P2P_KNOCK2, 28>);

/// Towards a device.
struct P2P_KNOCK_DEVICE {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint16_t PELXPort;
    uint16_t Reserved;
};
static_assert(pelx::kIsWireRecord<P2P_KNOCK_DEVICE, 32>);

struct P2P_KNOCK_DEVICE2 {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    uint16_t PELXPort;
    uint16_t Reserved;
    uint32_t PELXVersion;
};
static_assert(pelx::kIsWireRecord<P2P_KNOCK_DEVICE2, 36>);

/// Towards a client.
struct P2P_KNOCK_CLIENT {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    int8_t Result;  ///< pelx::KnockResult.
    uint8_t Reserved[3];
};
static_assert(pelx::kIsWireRecord<P2P_KNOCK_CLIENT, 32>);

struct P2P_KNOCK_CLIENT2 {
    char UID[PELX_UID_LENGTH];
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    int8_t Result;  ///< pelx::KnockResult.
    uint8_t Reserved[3];
    uint32_t PELXVersion;
};
static_assert(pelx::kIsWireRecord<P2P_KNOCK_CLIENT2, 36>);
