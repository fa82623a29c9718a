// The packet protocol's sender thread: every 10 ms it sends within the pacing sender's quota, resends
// what was lost, and acknowledges in resend mode. It never takes the connection lock.
#pragma once

#include "connection/av_conn.h"

/// The thread's entry; its argument is the connection. It ends when the role is stopped.
void* threadBBR(void* conn);

/// The pacing sender's send function, registered when the protocol state is initialised.
int32_t AVAPI_BBR_DoSend(PacingSender* sender, uint32_t quota, uint32_t* sent, void* conn);
