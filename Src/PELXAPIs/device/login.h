// The login calls that only the library's own modules make. The public ones are in pelx/core/device.h.
#pragma once

#include "pelx/core/device.h"

PELX_BEGIN_EXPORTS

/// Logs in again a device whose core runs and whose sockets are open, under that UID; the input is not read.
/// With valid_uid false it only takes the UID, which the device then answers to on the LAN. Like the full
/// login it is refused while gbFlagDeviceLogin is set, by a login that runs or has succeeded, and sets it
/// while it runs and once it succeeds; it starts the login task alone. 0, PELX_ER_LOGIN_ALREADY_CALLED, or
/// the code of the step that failed.
int32_t PELX_Device_Login_Ex_inner(const char* UID, const DeviceLoginInput* input, bool valid_uid,
                                   bool skip_resolve_domain);

PELX_END_EXPORTS
