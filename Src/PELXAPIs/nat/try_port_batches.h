// The two ways of choosing the targets of a batch: around the peer's ports from the shared socket (own NAT
// 2), and from one extra socket after another (own NAT 3). The caller holds gTryPortLock.
#pragma once

#include "nat/try_port.h"

PELX_BEGIN_EXPORTS

int32_t _GetType2NodeTryInfo(ITryPort& tryPort, _TryPortNode& node, TryPortInfo*& batch);
int32_t _GetType3NodeTryInfo(ITryPort& tryPort, _TryPortNode& node, TryPortInfo*& batch);

/// 0 to 65535.
uint16_t _try_port_rand();

/// Host order: the port that a NAT-2 node knocks at its tryCount-th batch, around `base`.
uint16_t _get_try_port(int32_t base, int32_t tryCount);

PELX_END_EXPORTS
