// The data, alive and close messages of a connected session as they arrive, on the receive thread.
// Each has a short form without a body, so the handlers check the lengths themselves.
#pragma once

#include "session/session_alive.h"
#include "transport/received.h"

PELX_BEGIN_EXPORTS

void PELX_Handler_MSG_P2P_PACKET_C2D(const pelx::Received& packet);
void PELX_Handler_MSG_P2P_PACKET_D2C(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_PACKET_S2D(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_PACKET_S2C(const pelx::Received& packet);

void PELX_Handler_MSG_P2P_ALIVE_C2D(const pelx::Received& packet);
void PELX_Handler_MSG_P2P_ALIVE_D2C(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_ALIVE_S2D(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_ALIVE_S2C(const pelx::Received& packet);

void PELX_Handler_MSG_P2P_CLOSE_C2D(const pelx::Received& packet);
void PELX_Handler_MSG_P2P_CLOSE_D2C(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_CLOSE_S2D(const pelx::Received& packet);
void PELX_Handler_MSG_RLY_CLOSE_S2C(const pelx::Received& packet);

PELX_END_EXPORTS
