#include "Support/connect_options.h"
#include "handshake_fixture.h"

namespace test {
namespace {

using namespace pelx;

lab::Packet flaggedFull(lab::Packet packet) {
    packet.header.Flag |= kFlagNoFreeSession;
    return packet;
}

/// Everything that ends a handshake on the device.
std::vector<lab::Packet> clientsLastWords() {
    return {knock(MSG_P2P_KNOCK_R), knock(MSG_P2P_KNOCK_RR),
            lab::makeData(MSG_P2P_PACKET_C2D, kClientToDevice, kKnockId, "early"),
            lab::makeSignal(MSG_P2P_ALIVE_C2D, kClientToDevice, kKnockId)};
}

using Knock = Handshake;

TEST_F(Knock, ADeviceAnswersEachStepAndEachRepeat) {
    lab::goOnLan();
    punch();
    const lab::Packet first = answerTo(knock(MSG_P2P_KNOCK), MSG_P2P_KNOCK_R);
    EXPECT_EQ(first.body.size(), sizeof(P2P_KNOCK_CLIENT2));
    EXPECT_EQ(first.as<P2P_KNOCK_CLIENT2>().PartialMACAddr, kKnockId.nPartialMACAddr);
    EXPECT_EQ(first.as<P2P_KNOCK_CLIENT2>().PELXVersion, kCoreVersion);
    EXPECT_EQ(state(), kSlotFree);

    lab::Packet knockR = knock(MSG_P2P_KNOCK_R);
    knockR.header.PacketCount = 77;
    knockR.header.ChID = 255;
    EXPECT_EQ(answerTo(knockR, MSG_P2P_KNOCK_RR).header.PacketCount, 77);
    const int32_t sid = lab::acceptClient();
    EXPECT_EQ(lab::sessionInfo(sid).Mode, CONN_MODE_P2P_MODE);
    EXPECT_EQ(slot(sid).PELXVersion, kPeerVersion);
    EXPECT_EQ(slot(sid).NatType, NAT_IP_RESTRICTED);

    // The session has the last slot, which is no reason to turn its own client away.
    PELX_Get_SessionID();
    EXPECT_FALSE(saysFull(answerTo(knock(MSG_P2P_KNOCK), MSG_P2P_KNOCK_R)));
    EXPECT_FALSE(saysFull(answerTo(knockR, MSG_P2P_KNOCK_RR)));
    EXPECT_TRUE(exchange(knock(MSG_P2P_KNOCK_RR)).empty());

    WirePeer stranger;
    exchange(stranger, knockR);
    EXPECT_EQ(slot(sid).remote, peer.address());
}

TEST_F(Knock, AnAnswerOrEarlyTrafficPromotesOnlyARecordThatAServerAnnounced) {
    lab::goOnLan();
    for (const lab::Packet& packet : clientsLastWords()) {
        SCOPED_TRACE(packet.header.Type);
        EXPECT_TRUE(exchange(packet).empty());
        EXPECT_EQ(state(), kSlotFree);

        punch();
        peer.send(core->endpoint(), packet);
        ASSERT_EQ(lab::acceptClient(), 0);
        EXPECT_EQ(halfOpenCount(), 0);
        if (packet.header.Type == MSG_P2P_PACKET_C2D) {
            char data[8];
            EXPECT_EQ(PELX_Session_Read(0, data, sizeof data, 0, 0), 5);
        }
        knocksAt(peer);
        forget(0);
    }
}

TEST_F(Knock, NothingOpensASessionOnAPortThatNobodyListensOn) {
    logIn();
    punch();
    EXPECT_EQ(answerTo(knock(MSG_P2P_KNOCK), MSG_P2P_KNOCK_R_BY_PORT).as<P2P_KNOCK_CLIENT>().Result,
              kKnockRefused);
    for (const lab::Packet& packet : clientsLastWords()) EXPECT_TRUE(exchange(packet).empty());
    EXPECT_EQ(state(), kSlotFree);

    lab::startListening();
    const auto resultOf = [&](MessageType type, uint16_t port, MessageType answer) {
        return answerTo(knock(type, port), answer).as<P2P_KNOCK_CLIENT>().Result;
    };
    EXPECT_EQ(resultOf(MSG_P2P_KNOCK_BY_PORT, 7, MSG_P2P_KNOCK_R_BY_PORT), kKnockRefused);
    exchange(knock(MSG_P2P_KNOCK_RR));
    EXPECT_EQ(resultOf(MSG_P2P_KNOCK_R_BY_PORT, 7, MSG_P2P_KNOCK_RR_BY_PORT), kKnockRefused);
    EXPECT_EQ(state(), kSlotFree);

    EXPECT_EQ(resultOf(MSG_P2P_KNOCK_BY_PORT, 0, MSG_P2P_KNOCK_R_BY_PORT), kKnockAccepted);
    EXPECT_EQ(resultOf(MSG_P2P_KNOCK_R_BY_PORT, 0, MSG_P2P_KNOCK_RR_BY_PORT), kKnockAccepted);
    EXPECT_EQ(state(), kSlotConnected);
}

TEST_F(Knock, AFullDeviceSaysSoAtEveryStepAndKeepsTheRecord) {
    lab::goOnLan();
    for (int32_t sid = 0; sid < kSessions; ++sid) PELX_Get_SessionID();
    EXPECT_TRUE(saysFull(punch().at(0)));
    EXPECT_TRUE(saysFull(answerTo(knock(MSG_P2P_KNOCK), MSG_P2P_KNOCK_R)));
    EXPECT_TRUE(saysFull(answerTo(knock(MSG_P2P_KNOCK_R), MSG_P2P_KNOCK_RR)));
    for (const lab::Packet& packet : clientsLastWords()) exchange(packet);
    EXPECT_EQ(log.count("No Such Session, error[-48]"), 2);

    PELX_Session_Close(1);
    EXPECT_FALSE(saysFull(answerTo(knock(MSG_P2P_KNOCK_R), MSG_P2P_KNOCK_RR)));
    EXPECT_EQ(lab::acceptClient(), 1);
}

TEST_F(Knock, BodiesTooShortForTheirFormChangeNothing) {
    lab::goOnLan();
    punch();
    for (const lab::Packet& packet :
         {knock(MSG_P2P_KNOCK, 0, kKnockId, 23), knock(MSG_P2P_KNOCK_RR, 0, kKnockId, 23),
          knock(MSG_P2P_KNOCK_BY_PORT, 0, kKnockId, 31), knock(MSG_P2P_KNOCK_R, 0, kKnockId, 31)}) {
        EXPECT_TRUE(exchange(packet).empty());
    }
    EXPECT_EQ(log.count("Not enough content"), 4);
    EXPECT_EQ(state(), kSlotFree);
    answerTo(knock(MSG_P2P_KNOCK, 0, kKnockId, 28), MSG_P2P_KNOCK_R);
}

TEST_F(Knock, AClientNamesItsPortAndConnectsOnTheDevicesAnswer) {
    startConnect(7);
    EXPECT_EQ(answerTo(knock(MSG_P2P_KNOCK), MSG_P2P_KNOCK_R_BY_PORT).as<P2P_KNOCK_DEVICE>().PELXPort, 7);
    EXPECT_EQ(state(), kSlotConnecting);
    answerTo(knock(MSG_P2P_KNOCK_R_BY_PORT, kKnockAccepted), MSG_P2P_KNOCK_RR);
    EXPECT_EQ(state(), kSlotConnected);

    exchange(flaggedFull(knock(MSG_P2P_KNOCK_RR)));
    EXPECT_FALSE(slot().bGotResposeOfRemote);
    exchange(knock(MSG_P2P_KNOCK_RR));
    EXPECT_TRUE(slot().bGotResposeOfRemote);
}

TEST_F(Knock, AClientNotesARefusalAndDoesNotAnswerIt) {
    const std::pair<lab::Packet, bool SESSION_INFO::*> refusals[] = {
        {flaggedFull(knock(MSG_P2P_KNOCK)), &SESSION_INFO::bFlagDeviceFullSession},
        {flaggedFull(knock(MSG_P2P_KNOCK_R)), &SESSION_INFO::bFlagDeviceNOTListen},
        {flaggedFull(knock(MSG_P2P_KNOCK_RR)), &SESSION_INFO::bFlagDeviceFullSession},
        {flaggedFull(shortKnock(MSG_P2P_KNOCK)), &SESSION_INFO::bFlagDeviceFullSession},
        {flaggedFull(shortKnock(MSG_P2P_KNOCK_R)), &SESSION_INFO::bFlagDeviceFullSession},
        {flaggedFull(shortKnock(MSG_P2P_KNOCK_RR)), &SESSION_INFO::bFlagDeviceFullSession},
        {knock(MSG_P2P_KNOCK_R_BY_PORT, kKnockRefused), &SESSION_INFO::bFlagByPortRejected},
        {knock(MSG_P2P_KNOCK_RR_BY_PORT, kKnockRefused), &SESSION_INFO::bFlagByPortRejected},
    };
    for (const auto& [packet, flag] : refusals) {
        SCOPED_TRACE(std::to_string(packet.header.Type) + " of " + std::to_string(packet.body.size()));
        startConnect();
        EXPECT_TRUE(exchange(packet).empty());
        EXPECT_TRUE(slot().*flag);
        EXPECT_EQ(state(), kSlotConnecting);
        forget(0);
    }
}

TEST_F(Knock, AClientThatGaveUpPunchingTakesNoKnocks) {
    SESSION_INFO& session = startConnect();
    for (const UDPP2PConnectState phase : {UDP_P2P_CONN_SKIPPED, UDP_P2P_CONN_TIMEOUT}) {
        {
            const Lock lock(gSessionLock);
            session.eUDPP2PConnectState = phase;
        }
        EXPECT_TRUE(punch().empty());
        for (const MessageType type : {MSG_P2P_KNOCK, MSG_P2P_KNOCK_R, MSG_P2P_KNOCK_RR}) {
            EXPECT_TRUE(exchange(knock(type)).empty());
        }
        EXPECT_EQ(state(), kSlotConnecting);
    }
}

TEST_F(Knock, EarlyTrafficConnectsASessionOnlyFromTheOtherRole) {
    const lab::Packet fromDevice = lab::makeSignal(MSG_P2P_ALIVE_D2C, kDeviceToClient, kKnockId);
    SESSION_INFO& session = startConnect();
    const auto become = [&](characterType_e role) {
        const Lock lock(gSessionLock);
        session.character = role;
    };
    exchange(lab::makeSignal(MSG_P2P_ALIVE_C2D, kClientToDevice, kKnockId));
    become(CHARA_PELX_DEVICE);
    exchange(fromDevice);
    EXPECT_EQ(state(), kSlotConnecting);

    become(CHARA_PELX_CLIENT);
    exchange(fromDevice);
    EXPECT_EQ(state(), kSlotConnected);
}

TEST_F(Knock, APrivateAddressIsTheLanUnlessTheOptionSaysOtherwise) {
    WirePeer neighbour({lanAddress, 0});
    for (const bool ignoreLan : {true, false}) {
        const ConnectOptionsInForce options({.IsParallel = 1, .IsNotToCheckLanIpforP2P = ignoreLan});
        startConnect();
        exchange(neighbour, knock(MSG_P2P_KNOCK_RR));
        EXPECT_EQ(lab::sessionInfo(0).Mode, ignoreLan ? CONN_MODE_P2P_MODE : CONN_MODE_LAN_MODE);
        forget(0);
    }
}

TEST_F(Knock, ARunningSessionMovesToTheDirectPathAndKeepsItsNumbering) {
    const WiredSession relayed(*core, {.path = kPathUdpRelay, .id = kKnockId});
    relayed.write("first");
    exchange(knock(MSG_P2P_KNOCK_RR));
    relayed.write("second");
    EXPECT_EQ(peer.expect(MSG_P2P_PACKET_C2D).header.PacketCount, 1);
}

TEST_F(Knock, AnOldClientGetsInOnlyWhereTheDeviceListensAndHasNoKey) {
    const auto expectShutOut = [&] {
        for (const MessageType type : {MSG_P2P_KNOCK_R, MSG_P2P_KNOCK_RR}) exchange(shortKnock(type));
        EXPECT_EQ(state(), kSlotFree);
    };
    lab::goOnLan();
    expectShutOut();
    core.emplace();
    logIn(nullptr);
    expectShutOut();

    lab::startListening();
    for (const uint32_t number : {0U, 0x3344U}) {
        const ClientRandomID id{number};
        EXPECT_TRUE(exchange(shortKnock(MSG_P2P_KNOCK_R, id)).empty());
        ASSERT_EQ(lab::acceptClient(), 0);
        EXPECT_EQ(answerTo(shortKnock(MSG_P2P_KNOCK_R, id), MSG_P2P_KNOCK_RR).as<P2P_KNOCK>().ClientRandomID,
                  number);
        EXPECT_EQ(answerTo(shortKnock(MSG_P2P_KNOCK, id), MSG_P2P_KNOCK_R).as<P2P_KNOCK>().ClientRandomID,
                  0U);
        EXPECT_EQ(state(1), kSlotFree);
        PELX_Session_Close(0);
    }
    expectShutOut();
}

TEST_F(Knock, AClientFallsBackToTheShortIdForAnOldDevice) {
    startConnect();
    const lab::Packet answer = answerTo(shortKnock(MSG_P2P_KNOCK, {}), MSG_P2P_KNOCK_R);
    EXPECT_EQ(answer.body.size(), sizeof(P2P_KNOCK));
    EXPECT_EQ(answer.as<P2P_KNOCK>().ClientRandomID, 0x3344U);

    answerTo(shortKnock(MSG_P2P_KNOCK_R, {}), MSG_P2P_KNOCK_RR);
    PELX_Session_Write(0, "x", 1, 0);
    EXPECT_EQ(peer.expect(MSG_P2P_PACKET_C2D).header.RLYSessionID, 0x3344);
}

}  // namespace
}  // namespace test
