// The messages by which a device registers at a P2P server, and says that it is still there. Any thread may
// send them. Sending takes gVPGServerListLock, which the caller may hold, like any lock before it.
#pragma once

#include "TConnection.h"
#include "bytes.h"
#include "wire/address.h"
#include "wire/header.h"

/// What a full register tells the server and a register-alive does not.
struct DeviceRegisterTrack {
    uint32_t NAT = 0;
    sockaddr_in LanAddr{};
};

PELX_BEGIN_EXPORTS

/// Both write a whole packet, header first and not scrambled, and return its length; 0 when it does not fit.
/// It carries the key when login_type is AUTHENTICATE_BY_KEY.
int32_t _PELX_GenerateDeviceLoginMsg(pelx::MutableBytes buffer, int32_t login_type,
                                     DeviceRegisterTrack& track, uint32_t timestamp);
int32_t _PELX_GenerateDeviceAliveMsg(pelx::MutableBytes buffer, int32_t login_type, uint32_t timestamp);

/// Sends MSG_DEVICE_REGISTER or MSG_DEVICE_REGISTER_ALIVE, but a full register in any case when the track
/// has changed since that server was told. The bytes that were sent, or 0.
int32_t _PELX_SendDeviceRegister(TConnection* connection, const pelx_ip_addr& server, MessageType msg_type,
                                 uint32_t* send_timestamp = nullptr);

PELX_END_EXPORTS

namespace pelx {

/// The same over the device's TCP connection to a server. False when there is none.
bool registerOverTcp(MessageType type);

}  // namespace pelx
