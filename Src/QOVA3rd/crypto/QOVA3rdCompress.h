// Compression is not offered: both entries refuse and touch nothing.
#pragma once

#include <cstdint>

#include "pelx/export.h"

enum : int32_t { QOVA3rd_ER_NOT_OFFERED = -10 };

PELX_BEGIN_EXPORTS

int32_t QOVA3rd_Compress(const void* data, uint32_t length, void* result, uint32_t* resultLength);
int32_t QOVA3rd_Uncompress(const void* data, uint32_t length, void* result, uint32_t* resultLength);

PELX_END_EXPORTS
