// The library as a device or a connecting client, facing a hand-made peer and P2P server.
#pragma once

#include "Support/log_capture.h"
#include "Support/wired_session.h"
#include "core/local_network.h"
#include "networks.h"
#include "node.h"
#include "servers/server_lists.h"
#include "session/half_open.h"
#include "wire/knock_messages.h"

namespace test {

inline constexpr ClientRandomID kKnockId{0x11223344, 0x55667788};
inline constexpr uint32_t kPeerVersion = 0x03010203;

/// Cut to `size`, it is any of the shorter forms. A result byte takes the place of the port.
inline lab::Packet knock(MessageType type, uint16_t portOrResult = 0, const ClientRandomID& id = kKnockId,
                         size_t size = sizeof(P2P_KNOCK_DEVICE2)) {
    P2P_KNOCK_DEVICE2 body{.ClientRandomID = id.nRandomID,
                           .PartialMACAddr = id.nPartialMACAddr,
                           .PELXPort = portOrResult,
                           .PELXVersion = kPeerVersion};
    pelx::fillField(body.UID, lab::kUid);
    return lab::makePacket(type, pelx::kPeerToPeer, lab::toBytes(body).substr(0, size));
}

inline lab::Packet shortKnock(MessageType type, const ClientRandomID& id = kKnockId) {
    return knock(type, 0, id, sizeof(P2P_KNOCK));
}

inline bool saysFull(const lab::Packet& packet) {
    return (packet.header.Flag & pelx::kFlagNoFreeSession) != 0;
}

class Handshake : public testing::Test {
protected:
    static constexpr int32_t kSessions = 2;
    static constexpr uint16_t kServerPort = 10240;

    Handshake() {
        PELX_Set_Max_Session_Number(kSessions);
        core.emplace();
    }
    ~Handshake() override {
        core.reset();
        PELX_Set_Max_Session_Number(pelx::kDefaultSessions);
    }

    void SetUp() override {
        const sockaddr_in address = lab::toAddress(server.endpoint());
        ASSERT_EQ(__Update_VPGServerList({.group = {1, 2, 3}}, {&address, 1}), 0);
    }

    /// A client's session as its connect leaves it while it asks for a punch-to.
    static SESSION_INFO& startConnect(uint16_t port = 0) {
        UpdateLocalPort();  // as the connect's setup does, once the shared socket is open
        const pelx::ControlLock lock;
        SESSION_INFO& session = *__Get_Free_Session();
        pelx::copyText(session.UID, lab::kUid);
        session.sClientRandomID = kKnockId;
        session.nConntPathVersion = pelx::kParallelPathVersion;
        session.nPELXPort = port;
        session.bFlagOnConnect = pelx::kConnectRunning;
        session.eUDPP2PConnectState = UDP_P2P_CONN_START;
        return session;
    }

    /// Frees a slot without marking its random ID as closed.
    static void forget(int32_t sid) { _ReleaseSessionWithSID(sid); }

    /// Returns once the library has handled the packet, with what it sent back meanwhile.
    std::vector<lab::Packet> exchange(WirePeer& from, const lab::Packet& packet) {
        constexpr char kMarker[] = "Receive unknow message";
        const int before = log.count(kMarker);
        from.send(core->endpoint(), packet);
        from.send(core->endpoint(), lab::makePacket(static_cast<MessageType>(0x7777), pelx::kPeerToPeer));
        EXPECT_TRUE(eventually([&] { return log.count(kMarker) > before; }));
        return knocksAt(from);
    }
    std::vector<lab::Packet> exchange(const lab::Packet& packet) { return exchange(peer, packet); }

    /// Throws when no answer of this type comes.
    lab::Packet answerTo(const lab::Packet& packet, MessageType type) {
        peer.send(core->endpoint(), packet);
        return peer.expect(type);
    }

    static std::vector<lab::Packet> knocksAt(WirePeer& receiver) {
        std::vector<lab::Packet> packets;
        while (const auto packet = receiver.receive(0ms)) {
            const uint16_t type = packet->header.Type;
            if (type >= MSG_P2P_KNOCK && type <= MSG_P2P_KNOCK_RR_BY_PORT) packets.push_back(*packet);
        }
        return packets;
    }

    PUNCH3_TO punchBody(const ClientRandomID& id = kKnockId) const {
        PUNCH3_TO body{.WanAddr = lab::toAddress(peer.endpoint()),
                       .ClientRandomID = id.nRandomID,
                       .PartialMACAddr = id.nPartialMACAddr,
                       .ClientNAT = NAT_IP_RESTRICTED};
        pelx::fillField(body.UID, lab::kUid);
        return body;
    }

    static lab::Packet punchPacket(const PUNCH3_TO& body, size_t size = sizeof(PUNCH3_TO)) {
        return lab::makePacket(MSG_P2P_PUNCH_TO, pelx::kPeerToPeer, lab::toBytes(body).substr(0, size));
    }

    /// The knocks that the peer gets on the server's punch-to.
    std::vector<lab::Packet> punch(const PUNCH3_TO& body, size_t size = sizeof(PUNCH3_TO)) {
        exchange(server, punchPacket(body, size));
        return knocksAt(peer);
    }
    std::vector<lab::Packet> punch(const ClientRandomID& id = kKnockId) { return punch(punchBody(id)); }

    static SESSION_INFO slot(int32_t sid = 0) {
        const pelx::Lock lock(gSessionLock);
        PELX_Check_Session_Status(sid);  // a lookup builds a slot that was never used
        return gSessionInfo[sid];
    }
    static pelx::SlotState state(int32_t sid = 0) { return slot(sid).bFlag; }

    static int halfOpenCount() {
        const pelx::Lock lock(gSessionLock);
        return static_cast<int>(
            std::count_if(gPreSessionInfo, gPreSessionInfo + gPreSessionNum,
                          [](const PRE_SESSION_INFO& record) { return record.bFlag != pelx::kSlotFree; }));
    }

    static void logIn(const char* key = lab::kKey) {
        ASSERT_EQ(lab::logIn({.key = key}), PELX_ER_MASTER_NOT_RESOLVED);
    }

    LogCapture log;
    std::string lanAddress = lab::useOneHost();
    std::optional<StartedCore> core;
    WirePeer peer;
    WirePeer server{{"127.0.0.2", kServerPort}};
};

}  // namespace test
