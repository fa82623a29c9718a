// The three steps in which two peers open a direct path, as they arrive on the receive thread. Both sides
// knock; a knock is answered with a knock-R, and that with a knock-RR. Either answer shows that packets pass
// both ways, and connects its receiver. Nothing here keeps a timer: a repeated message is answered again.
#pragma once

#include "transport/received.h"

PELX_BEGIN_EXPORTS

/// Each takes the plain and the by-port type, and picks the form by the length.
void PELX_Handler_MSG_P2P_KNOCK(const pelx::Received& packet);
void PELX_Handler_MSG_P2P_KNOCK_R(const pelx::Received& packet);
void PELX_Handler_MSG_P2P_KNOCK_RR(const pelx::Received& packet);

/// The long forms, which name their session by the whole random ID. Under the ControlLock.
void PELX_Handler_MSG_P2P_KNOCK2(const pelx::Received& packet);
void PELX_Handler_MSG_P2P_KNOCK_R2(const pelx::Received& packet);
void PELX_Handler_MSG_P2P_KNOCK_RR2(const pelx::Received& packet);

PELX_END_EXPORTS
