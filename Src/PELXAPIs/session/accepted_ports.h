// The PELX ports on which the device has listened since the core started, and so accepts sessions.
// Any thread may call, under any of the core's locks.
#pragma once

#include <cstdint>

#include "pelx/export.h"

struct pelx_pelxport_list_s;
using pelx_pelxport_list_t = pelx_pelxport_list_s;

PELX_BEGIN_EXPORTS

/// Null until the first listen.
extern pelx_pelxport_list_t* gDevicePELXPortList;

bool is_pelxport_accepted(uint16_t port);

/// 0, or -1 for no list.
int32_t pelx_free_device_port_list(pelx_pelxport_list_t* list);

PELX_END_EXPORTS

namespace pelx {

/// False when memory runs out.
[[nodiscard]] bool acceptPort(uint16_t port);

void resetAcceptedPorts();

}  // namespace pelx
