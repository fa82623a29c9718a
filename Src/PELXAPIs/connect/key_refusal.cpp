#include "connect/key_refusal.h"

#include "connect/connect_requests.h"
#include "connect/owed_answers.h"
#include "connect/server_answers.h"
#include "core/core_log.h"
#include "core/stamps.h"
#include "session/record_search.h"
#include "wire/server_messages.h"

using namespace pelx;

namespace {

/// Time for the right key to earn a punch-to, with several requests lost or an old device's LAN search to
/// end.
constexpr int64_t kTimeToProveKeyMs = 3000;

bool useSameKey(const SESSION_INFO& a, const SESSION_INFO& b) {
    return connectsWithKey(a) == connectsWithKey(b) &&
           sameKey(a.connect_input.auth_key, b.connect_input.auth_key);
}

/// A refusal over UDP that comes before a connect's first precheck over UDP answers an earlier connect: a
/// connect that has asked over TCP only must not take the refusals of one before it that asked over UDP.
bool hasAskedOverUdp(const SESSION_INFO& session) {
    return session.eUDPPreConnectState >= UDP_PRECHECK_START ||
           session.eUDPPreConnectState == UDP_PRECHECK_TIMEOUT;
}

/// A server arranged a punch for it, or answered its precheck on its own connection.
bool wasLetIn(const SESSION_INFO& session) {
    return session.bFlagGotPunchInfo || session.bKeyProven;
}

bool isSuspect(const SESSION_INFO& session, const char* uid) {
    if (!isConnectingTo(session, uid) || !hasAskedOverUdp(session)) return false;
    return firstRecord(sessions(), [&](const SESSION_INFO& other) {
               return wasLetIn(other) && isConnectingTo(other, uid) && useSameKey(other, session);
           }) == nullptr;
}

bool suspectsUseOneKey(const char* uid) {
    const SESSION_INFO* previous = nullptr;
    for (const SESSION_INFO& session : sessions()) {
        if (!isSuspect(session, uid)) continue;
        if (previous != nullptr && !useSameKey(*previous, session)) return false;
        previous = &session;
    }
    return true;
}

}  // namespace

void PELX_Handler_MSG_AUTHORIZATION_FAILED(const Received& packet) {
    const auto refusal = packet.as<AUTHORIZATION_FAILED>();
    const ControlLock lock;
    // Settled whether or not a connect still runs, or the next would be charged with it.
    const bool answersEndedConnect = isOwedToEndedConnect(packet, refusal.UID);
    if (__Search_OnConnectSessionByUID(refusal.UID) == nullptr) {
        LOG_D("  [_PELX_thread_UDPrecv] No Such Session, already close?");
        return;
    }
    LOG_D("@[_PELX_thread_UDPrecv] MSG = MSG_AUTHORIZATION_FAILED, from %s : %d", packet.ip,
          packet.hostPort());
    // It refuses the key that an earlier connect asked with, and says nothing of the running ones'.
    if (answersEndedConnect) {
        LOG_D("  [_PELX_thread_UDPrecv] MSG_AUTHORIZATION_FAILED answers a connect that has ended");
        return;
    }

    if (packet.overTcp()) {
        // It answers the precheck that went on this connection, and so the key of the connect that holds it.
        SESSION_INFO* asker = connectOnItsConnection(packet, refusal.UID);
        if (asker != nullptr && !asker->bKeyProven) {
            asker->bFlagAuthenticationResult = static_cast<AuthVerdict>(refusal.Result);
        }
        return;
    }
    // Over UDP it names only the device.
    const bool certain = suspectsUseOneKey(refusal.UID);
    for (SESSION_INFO& session : sessions()) {
        if (!isSuspect(session, refusal.UID)) continue;
        stampOnce(session.tvFirstKeyRefusal);
        if (certain || msSince(session.tvFirstKeyRefusal) >= kTimeToProveKeyMs) {
            session.bFlagAuthenticationResult = static_cast<AuthVerdict>(refusal.Result);
        }
    }
}
