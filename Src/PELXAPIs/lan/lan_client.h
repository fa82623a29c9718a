// What a client makes of the devices' answers on its own network, during a search and during a connect.
// The handlers run on the receive thread.
#pragma once

#include "transport/received.h"

PELX_BEGIN_EXPORTS

/// Picks one of the two below by the answer's length.
void PELX_Handler_MSG_LAN_SEARCH_R(const pelx::Received& packet);

/// The answer that carries a result and a random ID.
void PELX_Handler_MSG_LAN_SEARCH_R_3(const pelx::Received& packet);

/// The answer of an older device, with which a session is then opened by knocking.
void PELX_Handler_MSG_LAN_SEARCH_R_1(const pelx::Received& packet);

/// Whether the text is an address in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16. Any thread may ask.
bool IsPrivateIP(const char* ip);

PELX_END_EXPORTS
