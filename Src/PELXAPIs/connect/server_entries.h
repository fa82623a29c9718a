// A session's record of each of the device's P2P servers: their addresses, and what each has answered.
// An updater does nothing for a sender that has no entry. The callers hold gSessionLock.
#pragma once

#include "session/session_record.h"
#include "wire/header.h"

PELX_BEGIN_EXPORTS

/// Gives entry i the UDP address of server i of the device's list, for as many as there are entries.
void _UpdateUdpServerList(SESSION_INFO& session);

/// Also notes the first server to answer over UDP.
void _UpdateServerProtocolVersion(SESSION_INFO& session, const pelx_ip_addr& sender, uint8_t version,
                                  e_SockMode mode);

/// Makes the sender's TCP entry ready for a relay request.
void _UpdateTcpServerPrecheckRStatus(SESSION_INFO& session, const pelx_ip_addr& sender);

// A relay request's answer, and the relay information that follows, move the sender's entry on. Over UDP
// the first server that is ready becomes the session's relay, and its information is asked for at once.
void _UpdateUdpServerRelayRequestRStatus(SESSION_INFO& session, const pelx_ip_addr& sender, int32_t result);
void _UpdateTcpServerRelayRequestRStatus(SESSION_INFO& session, const pelx_ip_addr& sender, int32_t result);
void _UpdateUdpServerRelaySuccessStatus(SESSION_INFO& session, const pelx_ip_addr& sender);
void _UpdateTcpServerRelaySuccessStatus(SESSION_INFO& session, const pelx_ip_addr& sender);
bool _IsServerChosen(const SESSION_INFO& session);

/// Records what a message of this type says of the device.
void _UpdateDeviceStatus(SESSION_INFO& session, const pelx_ip_addr& sender, MessageType type,
                         int32_t lastLoginMs, uint8_t version);

PELX_END_EXPORTS

namespace pelx {

inline constexpr int32_t kLastLoginUnknown = -1;

/// The nErrcode of a server that has answered the precheck.
inline constexpr int8_t kServerKnowsDevice = -1;

/// The first entry with this UDP or this TCP address, as the mode says; null when there is none.
SERVER_INFO* serverEntry(SESSION_INFO& session, const pelx_ip_addr& address, e_SockMode mode);

inline int32_t entryIndex(const SESSION_INFO& session, const SERVER_INFO& entry) {
    return static_cast<int32_t>(&entry - session.tServerInfo);
}

/// The nErrcode of a server whose last answer had this type.
int8_t deviceStatusCode(MessageType type);

}  // namespace pelx
