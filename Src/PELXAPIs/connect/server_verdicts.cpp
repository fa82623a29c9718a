/*
 * Boils the nErrcode, nVersion and nLastLoginTime of the server entries down to one verdict on the
 * device. The tests run through firstServer, which skips entries without an address, and
 * allServers is built on it. isDeviceSleep settles the clear cases first and weighs versions,
 * login times and elapsed time only when the servers disagree.
 */
#include "connect/server_verdicts.h"

#include <functional>

#include "connect/server_entries.h"
#include "core/core_log.h"
#include "core/settings.h"
#include "core/stamps.h"

using namespace pelx;

namespace {

/// From this protocol version on, a server tells when it last heard from a sleeping device.
constexpr uint8_t kTellsLastLoginVersion = 18;
// Ten minutes. A login this long ago or longer cannot make a server the freshest.
constexpr int32_t kStaleLoginMs = 600000;

bool isListed(const SERVER_INFO& server) {
    return server.UDPAddr.isSet() || server.TcpAddr.isSet();
}

bool saysAsleep(const SERVER_INFO& server) {
    return server.nErrcode == PELX_ER_DEVICE_IS_SLEEP;
}

bool saysNotLoggedIn(const SERVER_INFO& server) {
    return server.nErrcode == PELX_ER_CAN_NOT_FIND_DEVICE;
}

template <class Test>
const SERVER_INFO* firstServer(const SESSION_INFO& session, Test matches) {
    for (const SERVER_INFO& server : session.tServerInfo) {
        if (isListed(server) && matches(server)) return &server;
    }
    return nullptr;
}

// Looks for a server that fails the test, so the result is true when no server is listed.
// isDeviceSleep rules that case out beforehand by asking for a witness.
template <class Test>
bool allServers(const SESSION_INFO& session, Test matches) {
    return firstServer(session, std::not_fn(matches)) == nullptr;
}

/// A device that comes to its relay is awake, whatever was said before.
bool deviceCameToRelay(const SESSION_INFO& session) {
    const TCPConnectState tcp = session.eTCPConnectState;
    return session.eUDPRelayConnectState > UDP_RELAY_REQUEST_INPROGRESS ||
           tcp == TCP_RELAY_SESSION_INFO_REQUEST_START || tcp == TCP_RELAY_SESSION_INFO_REQUEST_CHOSEN ||
           tcp == TCP_RELAY_CONN_SUCCESS;
}

// Versions 1 to 17 are old; 0 is not counted as old.
bool isOld(const SERVER_INFO& server) {
    return server.nVersion > 0 && server.nVersion < kTellsLastLoginVersion;
}

/// The server that heard from the device last knows best.
bool freshestServerSaysAsleep(const SESSION_INFO& session) {
    const SERVER_INFO* freshest = nullptr;
    for (const SERVER_INFO& server : session.tServerInfo) {
        const bool knows = server.UDPAddr.isSet() &&
                           (saysAsleep(server) || server.nErrcode == kServerKnowsDevice) &&
                           server.nLastLoginTime != kLastLoginUnknown;
        // The smaller time is the more recent login. If one server says asleep with 5000 and
        // another knows the device with 2000, the second wins and the device counts as awake.
        // kLastLoginUnknown is -1 and would beat every real time, hence its exclusion above.
        if (knows && server.nLastLoginTime < (freshest != nullptr ? freshest->nLastLoginTime : kStaleLoginMs))
            freshest = &server;
    }
    if (freshest == nullptr || !saysAsleep(*freshest)) return false;
    LOG_D("chose ip %s status sleep", AddressText(freshest->UDPAddr).c_str());
    return true;
}

}  // namespace

bool isDeviceSleep(const SESSION_INFO& session, int32_t waitMs) {
    if (deviceCameToRelay(session) || gEnableAutoWakeUp) return false;
    const SERVER_INFO* witness = firstServer(session, saysAsleep);
    if (witness == nullptr) return false;
    if (allServers(session, saysAsleep)) {
        LOG_D("[isDeviceSleep] All sleep");
        return true;
    }

    // Without a stamp the elapsed time is 0, which is too short for either wait below.
    const int64_t elapsedMs = session.tvFirstSleep.tv_sec != 0 ? msSince(session.tvFirstSleep) : 0;
    if (firstServer(session, isOld) == nullptr)
        return elapsedMs > kServersAgreeWithinMs && freshestServerSaysAsleep(session);
    // With an old server on the list the login times cannot decide, so a single "asleep" stands
    // once more than waitMs has passed.
    if (elapsedMs <= waitMs) return false;
    LOG_D("[isDeviceSleep] %s sleep nInterval = %d", witness->UDPAddr.isSet() ? "UDP" : "TCP",
          static_cast<int32_t>(elapsedMs));
    return true;
}

bool _IsAnyServerResponsed(const SESSION_INFO& session) {
    return firstServer(session, saysAsleep) != nullptr || firstServer(session, saysNotLoggedIn) != nullptr;
}

bool _IsAllServerResponseDeviceNotLogin(const SESSION_INFO& session) {
    if (!allServers(session, saysNotLoggedIn)) return false;
    LOG_D("_IsAllServerResponseDeviceNotLogin true!!!!!!!!!!!!!!!!!!!");
    return true;
}
