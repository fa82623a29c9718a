// The core's process-wide settings, and the numbers that it draws at each start. Any thread reads them
// without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "pelx/export.h"

PELX_BEGIN_EXPORTS

/// In host order: the port that was asked for, and once the shared socket is open the one that it has.
extern std::atomic<uint16_t> gP2PLocalUdpPort;

/// The application chose the port, so a login never moves to another.
extern std::atomic<bool> gFixedPort;

extern std::atomic<int32_t> gbTcpRelayMode;

/// A connect wakes a sleeping device instead of failing.
extern std::atomic<bool> gEnableAutoWakeUp;

/// Milliseconds of a connect's phases: 0 skips the phase, and a negative value leaves it its default.
extern std::atomic<int32_t> gnLANConnectionTimeout;
extern std::atomic<int32_t> gnP2PConnectionTimeout;

/// Seconds, at least 1.
extern std::atomic<int32_t> gnSessionAliveTimeout;

/// Lets a server tell this run of the core from the one before.
extern std::atomic<uint16_t> gnInstanceID;

/// Spreads requests over a server's extended ports; whoever uses it counts it up.
extern std::atomic<int32_t> __nP2PServerPortExtend;

/// How this node, as a device, has its clients authenticate: AUTHENTICATE_BY_KEY or pelx::kNoAuthentication.
extern std::atomic<int32_t> device_auth_type;

/// What PELX_Set_Anvance_Mode was given. It selects nothing.
extern std::atomic<int32_t> gAdvanceMode;

PELX_END_EXPORTS

namespace pelx {

/// The version that handshakes report to the peer.
inline constexpr uint32_t kCoreVersion = 0x04030700;

/// Empty when the variable is not set; 0 when it holds no number.
std::optional<int32_t> numberFromEnvironment(const char* name);

void startSettings(uint16_t udpPort);

/// The alive time-out and the session count outlast a stop.
void resetSettings();

}  // namespace pelx
