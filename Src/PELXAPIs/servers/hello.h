// Greets P2P servers. Their answers, handled on the receive thread, tell each server's protocol version and
// our public address; the socket that they came on tells our address on the LAN.
#pragma once

#include "session/session_record.h"
#include "transport/received.h"

PELX_BEGIN_EXPORTS

/// The LAN address that the device registers, with the shared socket's port; the family stays 0.
/// Read it through pelx::localAddress().
extern sockaddr_in gLocalAddr;

/// The bytes sent, or 0. Over TCP the address is ignored.
int32_t _PELX_SendHello1(TConnection* connection, const pelx_ip_addr& server, characterType_e role);

/// Takes the connection's own address as gLocalAddr. 0 or -1. Any lock may be held.
int32_t _PELX_GetLocalIPAddr(TConnection* connection);

void PELX_Handler_HELLO_R(const pelx::Received& packet);
void PELX_Handler_HELLO_R_1(const pelx::Received& packet);
void PELX_Handler_HELLO_R_2(const pelx::Received& packet);
void PELX_Handler_MSG_HELLO1_R_OTHER(const pelx::Received& packet);

PELX_END_EXPORTS

namespace pelx {

/// Its port is 0 until it is known. Any lock may be held.
sockaddr_in localAddress();

void resetLocalAddress();

/// The shared socket has moved to this port (host order): the address registered from now on names it. An
/// address not yet known stays unknown. Any lock may be held.
void moveLocalPort(uint16_t hostPort);

}  // namespace pelx
