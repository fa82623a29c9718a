// The bodies that tell the P2P servers how a connect ended. Nothing answers them.
#pragma once

#include "wire/fields.h"

enum : uint8_t { OS_TYPE_LINUX = 1 };

namespace pelx {

/// The Mode of a connect that found no path.
inline constexpr int8_t kReportNoMode = -1;

}  // namespace pelx

struct CONNECT_SUCCESS {
    char DeviceUID[PELX_UID_LENGTH];
    uint8_t DeviceAddress[16];  ///< The first bytes of a pelx_ip_addr, not a sockaddr_in.
    uint8_t DeviceNAT;
    uint8_t ClientNAT;
    int8_t Mode;  ///< pelxConnectMode_e.
    uint8_t Reserved;
};
static_assert(pelx::kIsWireRecord<CONNECT_SUCCESS, 40>);

struct CONNECT_RESULT2 {
    char DeviceUID[PELX_UID_LENGTH];
    uint8_t DeviceAddress[16];  ///< The first bytes of a pelx_ip_addr, not a sockaddr_in.
    uint8_t DeviceNAT;
    uint8_t ClientNAT;
    int8_t Mode;  ///< pelxConnectMode_e, or pelx::kReportNoMode.
    uint8_t ClientOS;
    int32_t ErrorCode;
    uint32_t DevicePELXVersion;
    uint32_t ClientPELXVersion;
    uint32_t ClientRandomID;
    uint32_t PartialMACAddr;
    sockaddr_in ClientLanAddr[pelx::kMaxLanAddresses];
    sockaddr_in ClientWanAddr[pelx::kMaxWanAddresses];
    sockaddr_in DeviceLanAddr[pelx::kMaxLanAddresses];
    sockaddr_in DeviceWanAddr[pelx::kMaxWanAddresses];
    uint32_t ClientWanAddrParam[pelx::kMaxWanAddresses];
    uint32_t DeviceWanAddrParam[pelx::kMaxWanAddresses];
    sockaddr_in RelayServerAddress;  ///< Zero without a relay.
    uint32_t ConnectTimeMs;
};
static_assert(pelx::kIsWireRecord<CONNECT_RESULT2, 528>);
