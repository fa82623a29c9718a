// A device's settings for the answers to a search: its name, whether finds are answered, and its answer
// slot. Any thread may call, with or without a running core.
#pragma once

#include <atomic>
#include <cstdint>

#include "pelx/core/lan_search.h"

namespace pelx {

/// The longest name that answers carry.
inline constexpr size_t kDeviceNameLength = 128;

struct DeviceName {
    char text[kDeviceNameLength + 1]{};
};

/// A consistent copy; empty until set.
DeviceName deviceName();

/// The slot, from 1, of the finds that this device answers. Drawn once per process.
uint32_t answerSlot();

}  // namespace pelx

PELX_BEGIN_EXPORTS

/// Read it through pelx::deviceName().
extern char gDeviceName[pelx::kDeviceNameLength + 1];

/// Set again by every start of the core.
extern std::atomic<bool> gDeviceEnableLanSearchFind;

PELX_END_EXPORTS
