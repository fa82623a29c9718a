// The public connects and their stops: each checks its arguments, on the application's thread, and leaves
// the rest to the driver.
#pragma once

#include "pelx/core/connect.h"

PELX_BEGIN_EXPORTS
int32_t PELX_Connect_ByUIDEx_Inner(const char* uid, int32_t sid, const PELXConnectInput* input);
PELX_END_EXPORTS
