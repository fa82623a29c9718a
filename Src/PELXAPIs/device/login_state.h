// How far the device's login has come, and which way it runs. The login call, the receive thread and the
// tasks all change it; it can be read under any lock.
#pragma once

#include <atomic>
#include <optional>

#include "TConnection.h"
#include "pelx/core/device.h"
#include "wire/address.h"

/// Both in network byte order.
using PELX_LoginRSleepCallBack = void (*)(uint32_t ip, uint16_t port);

PELX_BEGIN_EXPORTS

/// 1 from the start of a login call until it fails or the core stops.
extern std::atomic<uint32_t> gbFlagDeviceLogin;

/// The PELX_LOGIN_ bits, and the application's callback for them.
extern std::atomic<uint32_t> gLoginInfo;
extern std::atomic<loginInfoCB> gpLoginInfoCB;

/// Runs of the login task since a server last answered.
extern std::atomic<uint32_t> gLoginFailedCnt;

extern std::atomic<PELXDeviceAdaptionMode> gDeviceAdaptionMode;

/// Told, on the receive thread, of each server that has confirmed the device's sleep.
extern std::atomic<PELX_LoginRSleepCallBack> gfptrLoginRSleep;

/// The login runs over gRelayTcpConn.
extern std::atomic<bool> gbFlagUseTcpSocket;

/// A login over TCP is trying whether UDP gets through again.
extern std::atomic<bool> gDeviceRetryUDPLogin;
extern std::atomic<uint32_t> gDeviceRetryUDPLoginSec;

/// The device's TCP connection to a P2P server, or null, with that server's address and its port in network
/// byte order. Use them through pelx::serverLink() and pelx::exchangeServerLink().
extern TConnection* gRelayTcpConn;
extern char gRelayTcpAddr[INET6_ADDRSTRLEN];
extern uint16_t gRelayTcpPort;

PELX_END_EXPORTS

namespace pelx {

inline constexpr int32_t kLongestUdpRetrySec = 3600;

// These tell the application, which may call back into the core: hold none of its locks.

/// Only for the bits as they are: a change goes through the three below, which keep the reports in order.
void reportLoginInfo(uint32_t bits);

/// Both report the new bits, changed or not, and return them.
uint32_t raiseLoginBit(uint32_t bit);
uint32_t clearLoginBit(uint32_t bit);

/// Reports and returns the new bits only when some of these were clear.
std::optional<uint32_t> raiseNewLoginBits(uint32_t bits);

/// Whether every change made so far has been reported. Whoever changes the bits after seeing another
/// thread's change waits for this first, so that the application hears the two in order; gProgress is
/// notified at the end of every report.
bool loginReportsSettled();

inline bool deviceAdaptsToNetwork() {
    return gDeviceAdaptionMode == PELX_DEVICE_ADAPTION_MODE_CHOOSE_BEST_UDP_SERVER_OR_SWITCH_TO_TCP;
}

/// The login runs over TCP and is not trying UDP.
inline bool deviceIsTcpOnly() {
    return gbFlagUseTcpSocket && !gDeviceRetryUDPLogin;
}

struct ServerLink {
    ConnectionRef connection;  ///< Null while there is none.
    pelx_ip_addr server;
};

/// A copy of the device's TCP connection to a P2P server.
ServerLink serverLink();

/// Whether this is the link and nothing has been registered over it yet; from then on it has been.
bool takeFirstRegisterOn(const TConnection* connection);

/// Stores a link, or an empty one, and returns the old one to be retired. The caller holds the ControlLock,
/// so that what it learnt from serverLink() still holds.
ServerLink exchangeServerLink(const ServerLink& link);

/// For the stop of the core, once its threads have ended. The callbacks and the adaption mode stay.
void resetLoginState();

}  // namespace pelx
