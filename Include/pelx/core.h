/* The connection core: finds a device by its UID and opens a session of 32 datagram channels to it. */
#ifndef PELX_CORE_H
#define PELX_CORE_H

#include "pelx/core/connect.h"
#include "pelx/core/device.h"
#include "pelx/core/lan_search.h"
#include "pelx/core/online.h"
#include "pelx/core/session.h"
#include "pelx/core/setup.h"
#include "pelx/core/types.h"
#include "pelx/core/wakeup.h"

#endif
