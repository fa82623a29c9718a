// Sending, from any thread. UDP senders work side by side. TCP senders take turns and never wait: the end of
// a message that the socket took in part is kept, and the manager's thread sends it when there is room.
#pragma once

#include "connection.h"

namespace pelx {

/// On the manager's thread: writes as much of the kept end as the socket takes.
void sendUnsent(connectionPriv_t& connection);

}  // namespace pelx
