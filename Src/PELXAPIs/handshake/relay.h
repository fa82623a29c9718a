// The handshakes that set a session up through a relay server, on the receive thread: the client's view of
// its relay requests, the device's answer to the relay's knock, and the session information for both.
// The handlers take the ControlLock; the writers send under any lock.
#pragma once

#include <optional>

#include "session/session_record.h"
#include "transport/received.h"
#include "wire/relay_messages.h"

PELX_BEGIN_EXPORTS

void PELX_Handler_MSG_RLY_REQUEST_R(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_REQUEST_R1(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_REQUEST_R2(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_SESSION_INFO(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_SESSION_INFO1(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_SESSION_INFO2(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_KNOCK(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_KNOCK1(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_KNOCK2(const pelx::Received& packet);

/// Asks a relay server for the session's information; a peer older than the long random ID gets the UID
/// alone. `chosen` tells the server that it is the session's relay. The bytes sent, or 0.
int32_t _PELX_Send_RLY_Session_Info_Request(TConnection* connection, const pelx_ip_addr& server,
                                            const char* uid, const ClientRandomID& id, bool chosen,
                                            uint8_t pathVersion);

/// Confirms the information to the relay server that sent it.
int32_t _PELX_Send_RLY_Session_InfoR(TConnection* connection, const pelx_ip_addr& server, const char* uid,
                                     const ClientRandomID& id, uint16_t relaySid, bool fromDevice);

/// The device's answer to a relay knock, over its TCP login when that is how it is logged in. Without an
/// ID and not by port the answer is the short form.
int32_t _PELX_Send_Rly_Knock_R(const pelx_ip_addr& server, const char* uid, pelx::RelayResult result,
                               const std::optional<ClientRandomID>& id, bool byPort);

/// The peer's public address, which the first handshake that learns it writes and later ones keep.
void _PELX_Update_RemoteWANIP(SESSION_INFO& session, const sockaddr_in& address);

PELX_END_EXPORTS
