// Both ends of a relay handshake against a hand-made relay server.
#include "Support/end_to_end.h"
#include "Support/wall_clock.h"
#include "connect/connect_requests.h"
#include "connect/phase_tasks.h"
#include "connect/server_entries.h"
#include "handshake_fixture.h"
#include "wire/relay_messages.h"

namespace test {
namespace {

using namespace pelx;
using namespace std::chrono_literals;

constexpr uint16_t kRelaySid = 0x4321;

/// Cut to `size`, any of the knock's forms.
lab::Packet relayKnock(MessageType type, const ClientRandomID& id, size_t size = sizeof(RLY_KNOCK3),
                       uint16_t port = 0, const char* uid = lab::kUid) {
    RLY_KNOCK3 body{.ClientRandomID = id.nRandomID, .PartialMACAddr = id.nPartialMACAddr, .PELXPort = port};
    fillField(body.UID, uid);
    return lab::makePacket(type, kClientToServer, lab::toBytes(body).substr(0, size));
}

RLY_SESSION_INFO3 infoBody(const ClientRandomID& id) {
    RLY_SESSION_INFO3 body{.SID = 0x10000 | kRelaySid,
                           .ClientAddr = lab::toAddress({"198.51.100.7", 4000}),
                           .DeviceAddr = lab::toAddress({"198.51.100.8", 5000}),
                           .ClientRandomID = id.nRandomID,
                           .PartialMACAddr = id.nPartialMACAddr,
                           .ClientPELXVersion = kPeerVersion,
                           .DevicePELXVersion = kCoreVersion,
                           .ClientProtocolVersion = 27,
                           .DeviceProtocolVersion = kProtocolVersion,
                           .ClientNAT = NAT_SYMMETRIC,
                           .DeviceNAT = NAT_PORT_RESTRICTED};
    fillField(body.UID, lab::kUid);
    return body;
}

lab::Packet info(const ClientRandomID& id, size_t size = sizeof(RLY_SESSION_INFO3), uint8_t channel = 0) {
    lab::Packet packet =
        lab::makePacket(MSG_RLY_SESSION_INFO, kClientToServer, lab::toBytes(infoBody(id)).substr(0, size));
    packet.header.ChID = channel;
    return packet;
}

using RelayHandshake = Handshake;

TEST_F(RelayHandshake, ADeviceAnswersAKnockInTheFormItCameIn) {
    lab::goOnLan();
    const struct {
        lab::Packet knock;
        MessageType answer;
        size_t size;
        int32_t result;
    } cases[] = {
        {relayKnock(MSG_RLY_KNOCK, {1, 1}), MSG_RLY_KNOCK_R_BY_PORT, sizeof(RLY_KNOCK_R2), kRelayReady},
        {relayKnock(MSG_RLY_KNOCK_BY_PORT, {2, 2}, sizeof(RLY_KNOCK2)), MSG_RLY_KNOCK_R, sizeof(RLY_KNOCK_R2),
         kRelayReady},
        {relayKnock(MSG_RLY_KNOCK, {3, 3}, sizeof(RLY_KNOCK2), 0, "LABCAMERA00000000999"), MSG_RLY_KNOCK_R,
         sizeof(RLY_KNOCK_R2), kRelayDeviceRefused},
        // A port that nobody listens on is named as the reason, whatever else is wrong.
        {relayKnock(MSG_RLY_KNOCK, {4, 4}, sizeof(RLY_KNOCK3), 7, "LABCAMERA00000000999"),
         MSG_RLY_KNOCK_R_BY_PORT, sizeof(RLY_KNOCK_R2), kRelayPortRejected},
        {relayKnock(MSG_RLY_KNOCK, {}, sizeof(RLY_KNOCK)), MSG_RLY_KNOCK_R, sizeof(RLY_KNOCK_R), kRelayReady},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(&one - cases);
        server.send(core->endpoint(), one.knock);
        const lab::Packet answer = server.expect(one.answer);
        EXPECT_EQ(answer.body.size(), one.size);
        EXPECT_EQ(answer.header.Flag, kDeviceToServer);
        const auto body = answer.as<RLY_KNOCK_R2>();
        EXPECT_EQ(body.Result, one.result);
        EXPECT_EQ(body.ClientRandomID, one.knock.as<RLY_KNOCK3>().ClientRandomID);
        EXPECT_EQ(std::string(body.UID, sizeof body.UID), one.knock.body.substr(0, PELX_UID_LENGTH));
    }
    // The long knocks that were taken wait in half-open records; the short one took a session slot.
    EXPECT_EQ(halfOpenCount(), 2);
    EXPECT_EQ(state(0), kSlotConnecting);

    // Nor does a knock from anyone but a server count.
    exchange(peer, relayKnock(MSG_RLY_KNOCK, {5, 5}));
    EXPECT_TRUE(peer.drain(MSG_RLY_KNOCK_R_BY_PORT).empty());
    EXPECT_EQ(halfOpenCount(), 2);
}

TEST_F(RelayHandshake, AKnockWhoseRecordCannotBeRecycledIsNotAnsweredNorCalledAFullTable) {
    lab::goOnLan();
    // No task can be created once the task manager has stopped.
    qova_TaskMng_DeInit();
    server.send(core->endpoint(), relayKnock(MSG_RLY_KNOCK_BY_PORT, kKnockId, sizeof(RLY_KNOCK2)));
    exchange(server, lab::makePacket(static_cast<MessageType>(0x7777), kPeerToPeer));
    EXPECT_TRUE(server.drain(MSG_RLY_KNOCK_R).empty());
    EXPECT_EQ(halfOpenCount(), 0);
    EXPECT_TRUE(log.contains("qova_TaskMng_Create failed"));
    EXPECT_FALSE(log.contains("Exceed max preSession"));
}

TEST_F(RelayHandshake, TheInformationMakesAHalfOpenRecordASessionThroughTheRelay) {
    lab::goOnLan();
    server.send(core->endpoint(), relayKnock(MSG_RLY_KNOCK_BY_PORT, kKnockId, sizeof(RLY_KNOCK2)));
    server.expect(MSG_RLY_KNOCK_R);
    // A channel beyond the table names none, and no counter of any channel is touched for it.
    exchange(server, info(kKnockId, sizeof(RLY_SESSION_INFO3), 200));

    const int32_t sid = lab::acceptClient();
    ASSERT_GE(sid, 0);
    const st_SInfoEx summary = lab::sessionInfo(sid);
    EXPECT_EQ(summary.Mode, CONN_MODE_RLY_MODE);
    EXPECT_EQ(summary.RelayType, PELX_RELAY_UDP);
    const SESSION_INFO session = slot(sid);
    EXPECT_EQ(session.RelaySID, kRelaySid);
    EXPECT_EQ(session.remoteUDPRelay, server.address());
    EXPECT_EQ(session.NatType, NAT_SYMMETRIC);
    EXPECT_EQ(session.PELXVersion, kPeerVersion);
    EXPECT_EQ(session.nRemoteProtocolVersion, 27);
    EXPECT_EQ(lab::toEndpoint(session.remoteWAN), (lab::Endpoint{"198.51.100.7", 4000}));
    EXPECT_EQ(halfOpenCount(), 0);

    // The relay's traffic is the session's, and ours goes to the relay under its number.
    lab::Packet data = lab::makeData(MSG_RLY_PACKET_S2D, kClientToServer, shortRandomId(0), "relayed");
    data.header.RLYSessionID = kRelaySid;
    server.send(core->endpoint(), data);
    EXPECT_EQ(readText(sid), "relayed");
    ASSERT_EQ(writeText(sid, "back"), 4);
    const lab::Packet sent = server.expect(MSG_RLY_PACKET_D2S);
    EXPECT_EQ(sent.header.RLYSessionID, kRelaySid);
    EXPECT_EQ(sent.payload(), "back");

    // Data under the relay's number alone, from anywhere else, is nobody's.
    exchange(peer, data);
    EXPECT_EQ(PELX_Session_Has_Data(sid, 0, 0), 0);
}

TEST_F(RelayHandshake, AnOldRelaysSessionIsKnownByTheRelaysNumberAndAddressAlone) {
    lab::goOnLan();
    server.send(core->endpoint(), relayKnock(MSG_RLY_KNOCK, {}, sizeof(RLY_KNOCK)));
    server.expect(MSG_RLY_KNOCK_R);
    exchange(server, info({}, sizeof(RLY_SESSION_INFO)));
    const int32_t sid = lab::acceptClient();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(lab::sessionInfo(sid).Mode, CONN_MODE_RLY_MODE);
    EXPECT_EQ(slot(sid).sClientRandomID.nRandomID, 0U);
    EXPECT_FALSE(slot(sid).sClientRandomID.isLong());

    lab::Packet data = lab::makeData(MSG_RLY_PACKET_S2D, kClientToServer, shortRandomId(0), "old");
    data.header.RLYSessionID = kRelaySid;
    exchange(peer, data);
    data.header.RLYSessionID = kRelaySid + 1;
    exchange(server, data);
    EXPECT_EQ(PELX_Session_Has_Data(sid, 0, 0), 0);
    data.header.RLYSessionID = kRelaySid;
    server.send(core->endpoint(), data);
    EXPECT_EQ(readText(sid), "old");

    // Once the session is up, the information changes nothing.
    exchange(server, info({}, sizeof(RLY_SESSION_INFO)));
    EXPECT_EQ(log.count("[RLY SINFO1]: The session [0] has been connted. Rly SID[82721]"), 1);
}

TEST_F(RelayHandshake, InformationThatFindsNoFreeSlotLeavesTheRecordToBeRecycled) {
    lab::goOnLan();
    server.send(core->endpoint(), relayKnock(MSG_RLY_KNOCK_BY_PORT, kKnockId, sizeof(RLY_KNOCK2)));
    server.expect(MSG_RLY_KNOCK_R);
    for (int32_t sid = 0; sid < kSessions; ++sid) PELX_Get_SessionID();
    exchange(server, info(kKnockId, sizeof(RLY_SESSION_INFO2)));
    EXPECT_EQ(log.count("[RLY SINFO2]: Exceed max session RadomID"), 1);
    EXPECT_EQ(halfOpenCount(), 1);

    // The recycling task's minute counts from its first run, which has come once a pass began after the
    // knock.
    for (int pass = 0; pass < 2; ++pass) {
        const time_t end = gPELXSktaskMgrTS;
        ASSERT_TRUE(eventually([&] { return gPELXSktaskMgrTS != end; }));
    }
    passTime(61s);
    EXPECT_TRUE(eventually([&] { return halfOpenCount() == 0; }));
}

/// A client's connect that asks two servers for a relay.
class ClientRelay : public Handshake {
protected:
    void SetUp() override {
        const sockaddr_in addresses[] = {lab::toAddress(server.endpoint()),
                                         lab::toAddress(second.endpoint())};
        ASSERT_EQ(__Update_VPGServerList({.group = {1, 2, 3}}, addresses), 0);
        SESSION_INFO& session = startConnect();
        const ControlLock lock;
        for (int i = 0; i < 2; ++i) {
            session.tServerInfo[i].UDPAddr = pelx::addressOf(addresses[i]);
            session.tServerInfo[i].nVersion = kProtocolVersion;
        }
        ASSERT_EQ(AddUDPRelayConnectTask(session), 0);
    }

    static lab::Packet answer(MessageType type, int32_t result, size_t size = sizeof(RLY_REQUEST_R2)) {
        RLY_REQUEST_R2 body{.Result = result,
                            .ClientRandomID = kKnockId.nRandomID,
                            .PartialMACAddr = kKnockId.nPartialMACAddr};
        fillField(body.UID, lab::kUid);
        return lab::makePacket(type, kClientToServer, lab::toBytes(body).substr(0, size));
    }

    /// The packet that the library sends this server for one that it got from it. Throws when none comes.
    lab::Packet answerFrom(WirePeer& from, const lab::Packet& packet, MessageType type) {
        from.send(core->endpoint(), packet);
        return from.expect(type);
    }

    WirePeer second{{"127.0.0.3", kServerPort}};
};

TEST_F(ClientRelay, TheFirstReadyServerRelaysAndItsInformationConnectsTheSession) {
    const lab::Packet request = server.expect(MSG_RLY_REQUEST);
    EXPECT_EQ(request.body.size(), sizeof(RLY_REQUEST2));
    EXPECT_EQ(request.as<RLY_REQUEST2>().ClientRandomID, kKnockId.nRandomID);
    EXPECT_EQ(request.as<RLY_REQUEST2>().TimeoutMS, 60000U);
    second.expect(MSG_RLY_REQUEST);

    exchange(second, answer(MSG_RLY_REQUEST_R2, kRelayInProgress));
    EXPECT_EQ(slot().eUDPRelayConnectState, UDP_RELAY_REQUEST_INPROGRESS);
    EXPECT_EQ(answerFrom(server, answer(MSG_RLY_REQUEST4_R, kRelayReady), MSG_RLY_SESSION_INFO_REQUEST)
                  .as<RLY_SESSION_INFO_REQ3>()
                  .Flag,
              1U);
    EXPECT_EQ(slot().eUDPRelayConnectState, UDP_RELAY_SESSION_INFO_REQUEST_CHOSEN);
    EXPECT_EQ(slot().RelayServerAddrUDP, server.address());

    // A later ready server is asked too, but is not the one chosen.
    const auto asked =
        answerFrom(second, answer(MSG_RLY_REQUEST_R, kRelayReady), MSG_RLY_SESSION_INFO_REQUEST)
            .as<RLY_SESSION_INFO_REQ3>();
    EXPECT_EQ(asked.Flag, 0U);
    EXPECT_EQ(asked.PELXProtocolVersion, kProtocolVersion);
    EXPECT_FALSE(slot().tServerInfo[1].bUdpChosen);

    const lab::Packet information = info(kKnockId, sizeof(RLY_SESSION_INFO2));
    EXPECT_EQ(answerFrom(server, information, MSG_RLY_SESSION_INFO_R).header.RLYSessionID, kRelaySid);
    const SESSION_INFO session = slot();
    EXPECT_EQ(session.bFlag, kSlotConnected);
    EXPECT_EQ(session.eUDPRelayConnectState, UDP_RELAY_CONN_SUCCESS);
    EXPECT_EQ(session.Mode, CONN_MODE_RLY_MODE);
    EXPECT_EQ(session.nConnectedMode, kPathUdpRelay);
    EXPECT_EQ(session.RelaySID, kRelaySid);
    EXPECT_EQ(session.NatType, NAT_UNKNOWN) << "the 80-byte form names no NAT";
    EXPECT_EQ(lab::toEndpoint(session.remoteWAN), (lab::Endpoint{"198.51.100.8", 5000}));

    // A repeat is confirmed again and changes nothing.
    EXPECT_EQ(answerFrom(server, information, MSG_RLY_SESSION_INFO_R).header.Flag, kClientToServer);
    EXPECT_EQ(slot().nConnectedMode, kPathUdpRelay);
}

TEST_F(ClientRelay, ARequestTakesTheFormThatCarriesWhatItNames) {
    {
        // The connect's own requests would come between.
        const ControlLock lock;
        SessionTaskCleanAllNodes(gSessionInfo[0].sTaskList);
    }
    server.drain(MSG_RLY_REQUEST);
    static constexpr char kNoKey[PELX_AUTH_KEY_LENGTH]{};
    const struct {
        bool withWakeUp;
        uint8_t pathVersion;
        uint16_t port;
        const char* key;
        MessageType type;
        size_t size;
    } cases[] = {
        {false, kParallelPathVersion, 0, kNoKey, MSG_RLY_REQUEST, sizeof(RLY_REQUEST2)},
        {false, kParallelPathVersion, 0, lab::kKey, MSG_RLY_REQUEST4, sizeof(RLY_REQUEST4)},
        {false, kParallelPathVersion - 1, 0, kNoKey, MSG_RLY_REQUEST, sizeof(RLY_REQUEST)},
        {false, kParallelPathVersion - 1, 7, kNoKey, MSG_RLY_REQUEST4, sizeof(RLY_REQUEST4)},
        {true, kParallelPathVersion, 0, kNoKey, MSG_RLY_REQUEST3, sizeof(RLY_REQUEST3)},
        {true, kParallelPathVersion, 7, kNoKey, MSG_RLY_REQUEST4, sizeof(RLY_REQUEST4)},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(&one - cases);
        const RelayAsk ask{.uid = lab::kUid,
                           .id = kKnockId,
                           .pathVersion = one.pathVersion,
                           .pelxPort = one.port,
                           .key = one.key};
        const pelx::Lock lock(gSessionLock);
        if (one.withWakeUp) {
            _PELX_SendRLYRequest3(gP2PConn, server.address(), ask, 60, 5);
        } else {
            _PELX_SendRLYRequest(gP2PConn, server.address(), ask, 60000);
        }
        const lab::Packet request = server.expect(one.type);
        EXPECT_EQ(request.body.size(), one.size);
        const auto body = request.as<RLY_REQUEST4>();
        EXPECT_EQ(std::string(body.UID, sizeof body.UID), lab::kUid);
        EXPECT_EQ(body.ClientRandomID, one.pathVersion >= kParallelPathVersion ? kKnockId.nRandomID : 0U);
        EXPECT_EQ(body.PELXPort, one.port);
        if (one.type == MSG_RLY_REQUEST4) {
            EXPECT_EQ(body.TimeoutS, 60U) << "seconds in this form";
            EXPECT_EQ(body.WakeupTimeoutS, one.withWakeUp ? 5U : 0U);
            EXPECT_EQ(std::string(body.Key, strnlen(body.Key, sizeof body.Key)), one.key);
        }
    }
}

TEST_F(ClientRelay, EachFormOfRefusalIsNotedForTheConnectToEndWith) {
    const struct {
        MessageType type;
        size_t size;
        int32_t result;
        bool (*noted)(const SESSION_INFO&);
    } cases[] = {
        {MSG_RLY_REQUEST_R, 28, kRelayNotForThisDevice,
         [](const SESSION_INFO& s) { return s.bFlagDeviceNoRelay; }},
        {MSG_RLY_REQUEST_R2, 32, kRelayDeviceRefused,
         [](const SESSION_INFO& s) { return s.bFlagDeviceFullSession; }},
        {MSG_RLY_REQUEST4_R, 32, kRelayPortRejected,
         [](const SESSION_INFO& s) { return s.bFlagByPortRejected; }},
        {MSG_RLY_REQUEST_R2, 32, kRelayWrongKey,
         [](const SESSION_INFO& s) { return s.bFlagAuthenticationResult == kAuthWrongKey; }},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(&one - cases);
        exchange(server, answer(one.type, one.result, one.size));
        EXPECT_TRUE(one.noted(slot()));
    }
    exchange(server, answer(MSG_RLY_REQUEST_R, kRelayReady, 23));
    EXPECT_EQ(log.count("[PELX_Handler_MSG_RLY_REQUEST_R] Not enough content"), 1);
    EXPECT_EQ(slot().eUDPRelayConnectState, UDP_RELAY_REQUEST_START);

    // Only a server may answer.
    exchange(peer, answer(MSG_RLY_REQUEST_R2, kRelayReady));
    EXPECT_EQ(slot().eUDPRelayConnectState, UDP_RELAY_REQUEST_START);
}

}  // namespace
}  // namespace test
