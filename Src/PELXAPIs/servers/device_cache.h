// Remembers the group that the masters named for each of the latest UIDs. Any thread may call; the lock is a
// leaf.
#pragma once

#include <optional>

#include "sync.h"
#include "wire/server_messages.h"

struct DEVICE_INFO {
    char UID[PELX_UID_LENGTH]{};  ///< Empty in a free entry.
    VPG group{};
};

namespace pelx {

inline constexpr size_t kCachedDevices = 64;

}  // namespace pelx

PELX_BEGIN_EXPORTS

extern pelx::Mutex gDeviceInfoLock;
extern DEVICE_INFO gDeviceInfo[pelx::kCachedDevices];

/// Counts up to the entry that is replaced next.
extern uint32_t gDeviceInfoIndex;

/// The entry's index, or -1. It stays that UID's only while gDeviceInfoLock is held.
int32_t __Search_DeviceInfo(const char* uid);

/// The entry of the device's own UID is never given to another.
void __Update_DeviceInfo(const DEVICE_INFO& info);

/// Ignores -1.
void __Zero_DeviceInfo_VPG(int32_t index);

PELX_END_EXPORTS

namespace pelx {

std::optional<VPG> groupOf(const char* uid);

/// The next connect to the device asks the masters again.
void forgetGroupOf(const char* uid);

void resetDeviceCache();

}  // namespace pelx
