#include "Support/connect_options.h"
#include "handshake_fixture.h"

namespace test {
namespace {

using namespace pelx;

using PunchTo = Handshake;

TEST_F(PunchTo, OnlyAServersWordOnOurOwnUidOpensARecordAndOnlyOne) {
    lab::goOnLan();
    EXPECT_TRUE(exchange(punchPacket(punchBody())).empty());
    PUNCH3_TO foreign = punchBody();
    foreign.UID[19] = 'X';
    EXPECT_TRUE(punch(foreign).empty());
    EXPECT_TRUE(punch(foreign, sizeof(PUNCH_TO)).empty());
    EXPECT_TRUE(punch(punchBody(), sizeof(PUNCH_TO) - 1).empty());
    EXPECT_EQ(halfOpenCount(), 0);

    EXPECT_EQ(punch().size(), 1U);
    EXPECT_EQ(punch().size(), 1U);
    EXPECT_EQ(halfOpenCount(), 1);

    for (uint32_t number = 1; number < kSessions + kSpareHalfOpenRecords; ++number)
        punch(ClientRandomID{number});
    EXPECT_TRUE(punch(ClientRandomID{1000}).empty());
}

TEST_F(PunchTo, ARecordWhoseRecyclingCannotStartIsGivenBackAndNotCalledAFullTable) {
    lab::goOnLan();
    // No task can be created once the task manager has stopped.
    qova_TaskMng_DeInit();
    EXPECT_TRUE(punch().empty());
    EXPECT_EQ(halfOpenCount(), 0);
    EXPECT_TRUE(log.contains("qova_TaskMng_Create failed"));
    EXPECT_FALSE(log.contains("exceed max preSession"));
}

TEST_F(PunchTo, ALateOneKnocksOnlyOnThePathAndRevivesNoSession) {
    lab::goOnLan();
    punch();
    exchange(knock(MSG_P2P_KNOCK_RR));
    WirePeer elsewhere;
    PUNCH3_TO late = punchBody();
    late.WanAddr = lab::toAddress(elsewhere.endpoint());
    EXPECT_EQ(punch(late).size(), 1U);

    exchange(lab::makeSignal(MSG_P2P_CLOSE_C2D, kClientToDevice, kKnockId));
    punch(late);
    PELX_Session_Close(0);
    punch(late);
    EXPECT_TRUE(knocksAt(elsewhere).empty());
    EXPECT_EQ(halfOpenCount(), 0);
}

TEST_F(PunchTo, AClientKeepsTheDistinctAddressesOfTheFormThatCame) {
    startConnect(7);
    PUNCH3_TO body = punchBody();
    const sockaddr_in second = lab::toAddress({"198.51.100.2", 2});
    body.WanAddr2[0] = body.WanAddr;
    body.WanAddr2[1] = body.WanAddr2[2] = second;
    body.WanAddr2[4] = lab::toAddress({"198.51.100.3", 3});
    body.WanAddr2Param[7] = 42;

    EXPECT_EQ(punch(body).at(0).header.Type, MSG_P2P_KNOCK_BY_PORT);
    EXPECT_TRUE(slot().bFlagGotPunchInfo);
    EXPECT_EQ(pelx::addressOf(slot().aDeviceWanAddr[1]), pelx::addressOf(second));
    EXPECT_EQ(slot().aDeviceWanAddr[2].sin_port, 0);

    body.WanAddr2Param[7] = 43;
    punch(body, sizeof(PUNCH3_TO) - 1);
    EXPECT_EQ(slot().aDeviceWanAddr[1].sin_port, 0);
    EXPECT_EQ(slot().aDeviceWanAddrParam[7], 42U);

    for (uint16_t i = 0; i < kMaxWanAddresses; ++i) body.WanAddr2[i] = lab::toAddress({"198.51.100.4", i});
    punch(body);
    EXPECT_EQ(ntohs(slot().aDeviceWanAddr[7].sin_port), 6);

    const lab::Packet old = punch(body, sizeof(PUNCH2_TO) - 1).at(0);
    EXPECT_EQ(old.header.Type, MSG_P2P_KNOCK);
    EXPECT_EQ(old.body.size(), sizeof(P2P_KNOCK));
    EXPECT_EQ(old.as<P2P_KNOCK>().ClientRandomID, 0x3344U);
}

TEST_F(PunchTo, TheLanAddressIsKnockedTooUnlessItIsOursOrTheLanIsOff) {
    WirePeer neighbour({lanAddress, 0});
    PUNCH3_TO body = punchBody();
    body.LanAddr[0] = lab::toAddress({lanAddress, core->endpoint().port});
    // A device's login, unlike a connect, writes no port into the local addresses.
    lab::goOnLan();
    punch(body);
    EXPECT_EQ(log.count("Send MSG_P2P_KNOCK to"), 1);
    EXPECT_EQ(halfOpenCount(), 1);

    startConnect();
    punch(body);
    EXPECT_EQ(log.count("Send MSG_P2P_KNOCK to"), 2);

    body.LanAddr[0] = lab::toAddress(neighbour.endpoint());
    punch(body);
    neighbour.expect(MSG_P2P_KNOCK);

    gnLANConnectionTimeout = 0;
    punch(body);
    EXPECT_TRUE(knocksAt(neighbour).empty());
}

TEST_F(PunchTo, ADeviceRegistersAtAnExtendedPortUnlessBandwidthIsLow) {
    constexpr char kRegistered[] = "MSG_DEVICE_REGISTER(Alive) to 127.0.0.2 : 10";
    lab::goOnLan();
    st_ConnectOption option{.IsParallel = 1, .IsLowConnectionBandwidth = 1};
    const ConnectOptionsInForce options(option);
    punch();
    EXPECT_EQ(log.count(kRegistered), 0);
    EXPECT_EQ(punch(punchBody(), sizeof(PUNCH_TO)).at(0).as<P2P_KNOCK>().ClientRandomID, 0U);
    EXPECT_EQ(log.count(kRegistered), 1);

    option.IsLowConnectionBandwidth = 0;
    ConnectOptionsInForce::set(option);
    punch();
    EXPECT_EQ(log.count(kRegistered), 2);
}

}  // namespace
}  // namespace test
