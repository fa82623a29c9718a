#include "servers/device_cache.h"

#include <algorithm>

#include "device/device_identity.h"
#include "wire/identity.h"

using namespace pelx;

namespace {

/// The login finds its servers through this cache for as long as it lasts, however many other devices the
/// process connects to.
DEVICE_INFO& nextToReplace(const DeviceIdentity& self) {
    for (;;) {
        DEVICE_INFO& entry = gDeviceInfo[gDeviceInfoIndex++ % kCachedDevices];
        if (!self.isDevice() || !sameUid(entry.UID, self.uid)) return entry;
    }
}

}  // namespace

Mutex gDeviceInfoLock;
DEVICE_INFO gDeviceInfo[kCachedDevices];
uint32_t gDeviceInfoIndex = 0;

int32_t __Search_DeviceInfo(const char* uid) {
    const Lock lock(gDeviceInfoLock);
    for (const DEVICE_INFO& entry : gDeviceInfo) {
        if (entry.UID[0] != '\0' && sameUid(entry.UID, uid))
            return static_cast<int32_t>(&entry - gDeviceInfo);
    }
    return -1;
}

void __Update_DeviceInfo(const DEVICE_INFO& info) {
    const DeviceIdentity self = deviceIdentity();
    const Lock lock(gDeviceInfoLock);
    const int32_t index = __Search_DeviceInfo(info.UID);
    (index >= 0 ? gDeviceInfo[index] : nextToReplace(self)) = info;
}

void __Zero_DeviceInfo_VPG(int32_t index) {
    const Lock lock(gDeviceInfoLock);
    if (index >= 0) gDeviceInfo[index] = {.group = {UINT16_MAX, UINT16_MAX, UINT16_MAX}};
}

namespace pelx {

std::optional<VPG> groupOf(const char* uid) {
    const Lock lock(gDeviceInfoLock);
    const int32_t index = __Search_DeviceInfo(uid);
    return index >= 0 ? std::optional(gDeviceInfo[index].group) : std::nullopt;
}

void forgetGroupOf(const char* uid) {
    const Lock lock(gDeviceInfoLock);
    __Zero_DeviceInfo_VPG(__Search_DeviceInfo(uid));
}

void resetDeviceCache() {
    const Lock lock(gDeviceInfoLock);
    std::fill(std::begin(gDeviceInfo), std::end(gDeviceInfo), DEVICE_INFO{});
    gDeviceInfoIndex = 0;
}

}  // namespace pelx
