// The wake-up unit's entry points for the library's own modules, and what its files share. A sleep
// registration runs on the task thread; the servers' confirmations arrive on the receive thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/login_state.h"
#include "pelx/core/wakeup.h"
#include "sync.h"

/// One sleep registration, as the prepared packets and the pattern name it.
struct WakeupInfo {
    uint32_t wakeup_version;   ///< Always pelx::kWakeupVersion.
    uint32_t wakeup_randomID;  ///< Drawn once per registration.
};

using PELX_WakeUp_OMWSleepTimeoutCB = void (*)(WakeupInfo* info);

PELX_BEGIN_EXPORTS

// With a tag other than pelx::kCallerTag these do nothing, or answer pelx::kForeignCaller.
void PELX_Setup_Auto_WakeUp_Internal(int32_t flag, uint32_t tag);
/// Stores the callback unless one is stored already.
void PELX_Register_LoginR_SleepCallback(PELX_LoginRSleepCallBack callback, uint32_t tag);
void PELX_UnRegister_LoginR_SleepCallback(uint32_t tag);
uint32_t PELX_Get_RandomID32(uint32_t tag);
/// An allocated packet, not scrambled, that the caller frees with qova_platform_free. 0.
int32_t PELX_Get_SleepingDevicePacket(char** packet, size_t* size, const WakeupInfo* info, uint32_t tag);
/// The client's wake-up request to every server of the device that is known. See PELX_WakeUp_WakeDevice.
int32_t PELX_Send_WakeUp_Internal(const char* UID, uint32_t tag);

/// The device's register, allocated; 0, PELX_ER_NOT_SUPPORT unless PELX_ENABLE_WAKEUP_LOGIN is "true", or
/// PELX_ER_DID_NOT_LOGIN.
int32_t PELX_Get_RegisterPacket(char** packet, size_t* size);

/// Puts the sleep task in the place of the login task, for at most timeoutMs. The end callback runs once, on
/// the task thread, when every server has confirmed or the time is over. 0 or PELX_ER_TASK_CREATE_FAILED.
int32_t PELX_Replace_LoginThread_With_OMWBedThread(PELX_WakeUp_OMWSleepTimeoutCB callback, WakeupInfo* info,
                                                   int32_t timeoutMs);

/// Records a server's confirmation: its IPv4 address and port, both in network byte order.
void PELX_LoginR_Sleep_CallBack(uint32_t ip, uint16_t port);

PELX_END_EXPORTS

namespace pelx {

inline constexpr uint32_t kWakeupVersion = 3;
inline constexpr uint32_t kForeignCaller = 9999;
inline constexpr uint32_t kAliveIntervalSec = 25;
inline constexpr size_t kWakeupPatternBytes = 32;

struct SleepServer {
    uint32_t addr;  ///< Both in network byte order.
    uint16_t port;
};

/// The servers that confirmed the running or the last registration, in the order of their answers.
size_t confirmedServers(SleepServer* out, size_t capacity);

/// What the end of a registration hands to the application, built from the confirmations. Each record
/// that could not be allocated stays zero. The array is the application's; null when memory ran out.
PELX_WakeUpDataEx* makeWakeUpData(const WakeupInfo& info, const SleepServer* servers, size_t count);

/// Frees the records of makeWakeUpData, and the array.
void freeWakeUpData(PELX_WakeUpDataEx* data, size_t count);

}  // namespace pelx
