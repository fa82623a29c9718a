// Who this node is as a device: its UID and key, from the first login call that is let in to the stop of the
// core, whether that login succeeds or not. Any thread may ask, under any lock.
#pragma once

#include "core/settings.h"
#include "pelx/core/device.h"

PELX_BEGIN_EXPORTS

/// Read these two through the functions below. They change together with device_auth_type.
extern char gMyUID[PELX_UID_LENGTH + 1];
extern DeviceLoginInput g_login_input;

PELX_END_EXPORTS

namespace pelx {

struct DeviceIdentity {
    char uid[PELX_UID_LENGTH + 1]{};   ///< Upper case; empty before a login.
    char key[PELX_AUTH_KEY_LENGTH]{};  ///< Zeros without one.
    bool hasKey = false;

    bool isDevice() const { return uid[0] != '\0'; }
};

/// A consistent copy.
DeviceIdentity deviceIdentity();

/// False on a node that is no device. The UID needs no terminator.
bool isOwnUid(const char* uid);

/// False on a device without a key.
bool isOwnKey(const char* key);

inline bool deviceHasKey() {
    return device_auth_type == AUTHENTICATE_BY_KEY;
}

/// Without an input, the key that the device has stays.
void setDeviceIdentity(const char* uid, const DeviceLoginInput* input);

/// For a device that has a key.
void replaceDeviceKey(const char* key);

void resetDeviceIdentity();

}  // namespace pelx
