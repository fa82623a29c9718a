// A connected session put straight into the core's table, without a handshake: what the tests' hand-made
// peers and the fuzz targets start from. It needs no test framework, so that the fuzz targets share it.
#pragma once

#include "core/locks.h"
#include "core/settings.h"
#include "pelx/core.h"
#include "session/send_path.h"
#include "session/session_table.h"
#include "wire/header.h"

namespace test {

struct Wiring {
    characterType_e role = CHARA_PELX_CLIENT;
    pelx::SendPath path = pelx::kPathP2P;
    ClientRandomID id{0x11223344, 0x55667788, RANDOM_ID_64_BYTES};
    uint16_t relaySid = 0x0A0B;
    uint32_t peerCoreVersion = pelx::kCoreVersion;  ///< As a connect would have learnt them.
    uint8_t peerProtocolVersion = pelx::kProtocolVersion;
    TConnection* connection = nullptr;  ///< What the session sends on; the caller's choice when null.
    pelx_ip_addr peer{};                ///< Where it sends; the caller's choice when unset.
};

/// The SID of a new, connected session that sends on the wiring's connection to its peer, or on these when
/// the wiring names none; -1 when no slot is free.
inline int32_t wireSessionOn(const Wiring& wiring, TConnection* connection, const pelx_ip_addr& peer) {
    const pelx::ControlLock lock;
    SESSION_INFO* session = __Get_Free_Session();
    if (session == nullptr) return -1;
    session->character = wiring.role;
    session->sClientRandomID = wiring.id;
    session->RelaySID = wiring.relaySid;
    session->nRemoteProtocolVersion = wiring.peerProtocolVersion;
    session->PELXVersion = wiring.peerCoreVersion;
    session->bPartialEncryptionCapability = true;
    _SetSendPath(wiring.path, *session, wiring.connection != nullptr ? wiring.connection : connection,
                 wiring.peer.isSet() ? wiring.peer : peer);
    return session->nSIDMapped;
}

}  // namespace test
