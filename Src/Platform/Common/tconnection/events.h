// What the manager's thread does for each connection whose socket a wait found ready.
#pragma once

#include "manager.h"

namespace pelx {

void serveReadyConnections(connManagerPriv_t& manager);

}  // namespace pelx
