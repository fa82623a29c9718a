// The manager's thread, "pelx_conn_hdlr". Each turn waits, applies the queued actions and then acts on what
// the wait found. As the list of connections changes only in the actions, a callback cannot disturb a walk.
#pragma once

#include "pelx/export.h"

PELX_BEGIN_EXPORTS

void* connectionHandlerThread(void* manager);

/// False only for a number that is no open descriptor.
bool isValidFD(int fd);

PELX_END_EXPORTS

namespace pelx {

bool onHandlerThread();

}  // namespace pelx
