// Finds the connects that a server's refusal of a key is meant for, on the receive thread.
//
// Over TCP the refusal answers the precheck that went on its connection, and so the connect that holds it.
// Over UDP it names only the device. When all connects to it use one key, it is meant for them all. When
// their keys differ, the right key shows itself: a server arranges a punch only for that one, and a punch-to
// names its session, or a server answers its precheck on its own TCP connection. The others keep asking,
// and take the next refusal once they are the only suspects. Several wrong keys never get that far, so they
// are refused together after a while.
#pragma once

#include "transport/received.h"

PELX_BEGIN_EXPORTS

void PELX_Handler_MSG_AUTHORIZATION_FAILED(const pelx::Received& packet);

PELX_END_EXPORTS
