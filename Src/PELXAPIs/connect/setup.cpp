/*
 * Prepares a connect: it refreshes what is known of the NAT, opens the shared UDP socket, fills
 * the session from the request and then starts the master lookup and the LAN search. The session
 * has to hold its UID and random ID before those last two steps. The time of the last NAT check
 * and the random ID counter are shared by all connects.
 */
#include "connect/setup.h"

#include "connect/decisions.h"
#include "connect/owed_answers.h"
#include "connect/phase_tasks.h"
#include "core/core_log.h"
#include "core/local_network.h"
#include "core/stamps.h"
#include "nat/nat_track.h"
#include "servers/master_resolver.h"
#include "transport/sockets.h"

using namespace pelx;

timeval gtvLastConnectTime{};

namespace {

constexpr int64_t kNatTrustedMs = 25000;

/// Counts up from a random start, so that no two connects of a process look alike to a device.
uint32_t gRandomIdCounter = 0;

ClientRandomID nextRandomId() {
    gRandomIdCounter = gRandomIdCounter == 0 ? GenShortRandomID() : gRandomIdCounter + 1;
    const LocalNetworkInfo network = localNetwork();
    // With a counter of 5 and a higher MAC part of 2 the first field is 5 + 131072 = 131077.
    return {gRandomIdCounter + (network.nHigherPartialMACAddr << 16), network.nLowerPartialMACAddr,
            RANDOM_ID_64_BYTES};
}

void storeRequest(SESSION_INFO& session, const ConnectRequest& request) {
    storeUid(session.UID, request.uid);
    session.character = CHARA_PELX_CLIENT;
    session.nPELXPort = request.port;
    // Without input, connect_input and device_auth_type keep what the record held.
    if (request.input == nullptr) return;
    session.connect_input = *request.input;
    copyText(session.connect_input.device_region, textOf(request.input->device_region));
    session.device_auth_type = AUTHENTICATE_BY_KEY;
}

}  // namespace

void RefreshNatStatus() {
    if (msSince(gtvLastConnectTime) < kNatTrustedMs) return;
    // Stamped before the count, so a check that finds other connects under way also starts the 25
    // seconds anew.
    gtvLastConnectTime = stampNow();
    const auto isConnecting = [](const SESSION_INFO& session) { return session.bFlag == kSlotConnecting; };
    if (std::count_if(sessions().begin(), sessions().end(), isConnecting) != 1) return;
    LOG_D("[PELX_Connect] Refresh NAT type!");
    clearNatRecord(gNatTrack);
}

int32_t pelx::setUpConnect(SESSION_INFO& session, const ConnectRequest& request) {
    RefreshNatStatus();
    gbStopConnect = false;
    if (const int32_t error = PELX_OpenUDP_P2PSocket(); error < 0) return error;
    UpdateLocalPort();

    storeRequest(session, request);
    session.sClientRandomID = nextRandomId();
    LOG_D("UID[%s] SID[%d] ClientRandomID[%u] PartialMACAddr[%u]", session.UID, session.nSIDMapped,
          session.sClientRandomID.nRandomID, session.sClientRandomID.nPartialMACAddr);

    // Neither failure ends the connect: the LAN needs no master, and the other way round.
    PELX_Resolve_MasterServer_Name(session);
    AddLanSearchTask(session);
    return PELX_ER_NoERROR;
}

// gRandomIdCounter is not reset, so connects after this one go on counting and do not repeat
// earlier IDs.
void pelx::resetConnects() {
    const Lock lock(gSessionLock);
    gtvLastConnectTime = {};
    forgetPrechecks();
}
