#include "PELXAPIs/servers/servers_fixture.h"
#include "Support/log_capture.h"
#include "connect/connect_reports.h"
#include "connect/phase_tasks.h"
#include "connect/server_entries.h"
#include "core/settings.h"
#include "wire/knock_messages.h"
#include "wire/server_messages.h"

using namespace pelx;
using namespace test;

namespace {

constexpr uint32_t kParallelDevice = 0x010E0000;

/// A connect that has greeted two P2P servers and now asks them about the device.
class ServerAnswers : public testing::Test {
protected:
    ServerAnswers() {
        storeGroup(kDeviceUid);
        storeList({"127.0.0.2", "127.0.0.3"});
        const ControlLock lock;
        session_.eUDPPreConnectState = UDP_PRECHECK_START;
        session_.nServerIndex = _SearchServerListIndex(kDeviceUid);
        _UpdateUdpServerList(session_);
    }

    static lab::Packet precheckAnswer(uint8_t serverVersion, uint32_t deviceVersion, size_t length = 44,
                                      uint32_t lastLogin = 0) {
        P2P_PRECHECK2_EX_R body{
            .LastLogin = lastLogin, .NAT = NAT_PORT_RESTRICTED, .PELXVersion = deviceVersion};
        fillField(body.UID, kDeviceUid);
        lab::Packet packet =
            lab::makePacket(MSG_P2P_PRECHECK1_R, kClientToServer, lab::toBytes(body).substr(0, length));
        packet.header.Version = serverVersion;
        return packet;
    }

    static lab::Packet sleepAnswer(size_t length, uint32_t lastLogin) {
        DEVICE_CURRENT_STATUS2 body{.LastLogin = lastLogin};
        fillField(body.UID, kDeviceUid);
        return lab::makePacket(MSG_DEVICE_IS_SLEEP, kClientToServer, lab::toBytes(body).substr(0, length));
    }

    static lab::Packet keyRefusal() {
        AUTHORIZATION_FAILED body{.Result = kAuthWrongKey};
        fillField(body.UID, kDeviceUid);
        return lab::makePacket(MSG_AUTHORIZATION_FAILED, kClientToServer, lab::toBytes(body));
    }

    SERVER_INFO entry(size_t index) const { return locked(session_.tServerInfo[index]); }

    StartedCore core_;
    SESSION_INFO& session_ = connectingTo(kDeviceUid);
    WirePeer first_{lab::Endpoint{"127.0.0.2", 10001}};
    WirePeer second_{lab::Endpoint{"127.0.0.3", 10001}};
};

TEST_F(ServerAnswers, TheDevicesServersAreGreetedWhereverTheirListHasMoved) {
    // The slot where the connect found the list is freed, as a refresh does, and another group's list takes
    // it before the device's is stored again.
    CleanVPG(locked(session_.nServerIndex));
    ASSERT_EQ(storeList({"127.0.0.4"}, VPG{4, 5, 6}), 0);
    ASSERT_EQ(storeList({"127.0.0.2", "127.0.0.3"}), 0);
    WirePeer stranger{lab::Endpoint{"127.0.0.4", 10001}};
    {
        const ControlLock lock;
        ASSERT_EQ(AddHelloServerTask(session_), PELX_ER_NoERROR);
    }
    first_.expect(MSG_HELLO1);
    second_.expect(MSG_HELLO1);
    // Sent on this host before the call returned, so it would be here by now.
    EXPECT_FALSE(stranger.receive(0ms).has_value());
}

TEST_F(ServerAnswers, TheFirstPrecheckAnswerDecidesWhetherTheDeviceTakesPathsSideBySide) {
    const struct {
        uint8_t serverVersion;
        uint32_t deviceVersion;
        PARALLEL_CONNECT_ABILITY ability;
    } cases[] = {
        {10, kParallelDevice, PARALLEL_CONNECT_SUPPORT},
        {10, kParallelDevice - 1, PARALLEL_CONNECT_NOT_SUPPORT},
        {9, kParallelDevice, PARALLEL_CONNECT_NOT_SUPPORT},
    };
    for (const auto& one : cases) {
        {
            const ControlLock lock;
            session_.eUDPPreConnectState = UDP_PRECHECK_START;
            session_.eParellelConnectAbility = PARALLEL_CONNECT_UNKNOWN;
            session_.tServerInfo[1].nVersion = 0;
        }
        first_.send(core_.endpoint(), precheckAnswer(one.serverVersion, one.deviceVersion));
        ASSERT_TRUE(
            eventually([&] { return locked(session_.eUDPPreConnectState) == UDP_PRECHECK_R_RECIEVED; }));
        EXPECT_EQ(locked(session_.eParellelConnectAbility), one.ability);

        // A later answer, whatever it says, leaves the choice of strategy alone.
        second_.send(core_.endpoint(), precheckAnswer(29, kParallelDevice));
        ASSERT_TRUE(eventually([&] { return entry(1).nVersion == 29; }));
        EXPECT_EQ(locked(session_.eParellelConnectAbility), one.ability);
    }
    EXPECT_EQ(locked(session_.NatType), NAT_PORT_RESTRICTED);
    EXPECT_EQ(locked(session_.PELXVersion), kParallelDevice);
    EXPECT_EQ(locked(session_.nFirstRespondServerIndex), 0);
    EXPECT_EQ(entry(0).nErrcode, kServerKnowsDevice);
}

TEST_F(ServerAnswers, OnlyTheLongFormTellsThatTheDeviceIgnoresTheKey) {
    const struct {
        size_t length;
        bool usesKey;
    } cases[] = {{sizeof(P2P_PRECHECK1_R), true}, {sizeof(P2P_PRECHECK2_EX_R), false}};
    for (const auto& one : cases) {
        {
            const ControlLock lock;
            session_.device_auth_type = AUTHENTICATE_BY_KEY;
            session_.isDeviceUseAuthKey = !one.usesKey;
        }
        first_.send(core_.endpoint(), precheckAnswer(29, kParallelDevice, one.length));
        ASSERT_TRUE(eventually([&] { return locked(session_.isDeviceUseAuthKey) == one.usesKey; }));
    }
}

TEST_F(ServerAnswers, EachServerTellsWhatItKnowsOfTheDeviceAndWhenItLastHeardOfIt) {
    const struct {
        lab::Packet packet;
        int8_t status;
        int32_t lastLoginMs;
    } answers[] = {
        {sleepAnswer(sizeof(DEVICE_CURRENT_STATUS), 30), PELX_ER_DEVICE_IS_SLEEP, kLastLoginUnknown},
        {sleepAnswer(sizeof(DEVICE_CURRENT_STATUS2), 30), PELX_ER_DEVICE_IS_SLEEP, 30000},
        {precheckAnswer(29, kParallelDevice, 44, 45), kServerKnowsDevice, 45000},
        // Ages beyond what the field holds stay the greatest, not some recent time.
        {precheckAnswer(29, kParallelDevice, 44, UINT32_MAX), kServerKnowsDevice, INT32_MAX},
        {sleepAnswer(sizeof(DEVICE_CURRENT_STATUS2), 3000000), PELX_ER_DEVICE_IS_SLEEP, INT32_MAX},
        {lab::makePacket(MSG_DEVICE_NOT_LOGIN, kClientToServer, kDeviceUid), PELX_ER_CAN_NOT_FIND_DEVICE,
         kLastLoginUnknown},
    };
    for (const auto& answer : answers) {
        {
            const ControlLock lock;
            session_.tServerInfo[1].nErrcode = 0;
            session_.tServerInfo[1].nLastLoginTime = 0;
        }
        second_.send(core_.endpoint(), answer.packet);
        ASSERT_TRUE(eventually([&] { return entry(1).nErrcode == answer.status; }));
        EXPECT_EQ(entry(1).nLastLoginTime, answer.lastLoginMs);
    }
    EXPECT_EQ(entry(0).nErrcode, 0);
    EXPECT_NE(locked(session_.tvFirstSleep).tv_sec, 0);
}

TEST_F(ServerAnswers, ASleepAnswerBetweenItsTwoFormsIsDropped) {
    const LogCapture log;
    second_.send(core_.endpoint(), sleepAnswer(26, 30));
    ASSERT_TRUE(log.waitFor("Not enough content"));
    EXPECT_EQ(entry(1).nErrcode, 0);
}

TEST_F(ServerAnswers, AKeyRefusalCountsOnlyForAConnectThatAskedOnItsPath) {
    const lab::Packet refusal = keyRefusal();
    const auto refusedAfter = [&](UDPPreConnectState udp, TCPConnectState tcp) {
        {
            const ControlLock lock;
            session_.eUDPPreConnectState = udp;
            session_.eTCPConnectState = tcp;
            session_.bFlagAuthenticationResult = kAuthNoVerdict;
        }
        const LogCapture log;
        first_.send(core_.endpoint(), refusal);
        EXPECT_TRUE(log.waitFor("MSG = MSG_AUTHORIZATION_FAILED"));
        return locked(session_.bFlagAuthenticationResult) == kAuthWrongKey;
    };
    // One that has asked over TCP alone takes none that comes over UDP: that answers an earlier connect.
    EXPECT_FALSE(refusedAfter(UDP_HELLO_SERVER_START, TCP_PRECHECK_START));
    EXPECT_TRUE(refusedAfter(UDP_PRECHECK_START, TCP_CONN_TO_SERVER_START));
}

TEST_F(ServerAnswers, ARefusalThatTheServerOwesAnEndedConnectIsNotTakenByTheNext) {
    const lab::Packet refusal = keyRefusal();
    const auto precheck = [&](SESSION_INFO& session) {
        {
            const ControlLock lock;
            session.nServerIndex = _SearchServerListIndex(kDeviceUid);
            _UpdateUdpServerList(session);
            AddUDPPreCheckTask(session);
        }
        first_.expect(MSG_P2P_PRECHECK2);
        second_.expect(MSG_P2P_PRECHECK2);
    };
    const auto refusedBy = [&](const WirePeer& server, const SESSION_INFO& session) {
        const LogCapture log;
        server.send(core_.endpoint(), refusal);
        EXPECT_TRUE(log.waitFor("MSG = MSG_AUTHORIZATION_FAILED"));
        return locked(session.bFlagAuthenticationResult) == kAuthWrongKey;
    };
    {
        const ControlLock lock;
        session_.device_auth_type = AUTHENTICATE_BY_KEY;
        fillField(session_.connect_input.auth_key, "OldKey12");
    }
    precheck(session_);
    // The first refusal ends the connect, and the second server's is still on its way.
    ASSERT_TRUE(refusedBy(first_, session_));
    _ReleaseSession(session_);
    SESSION_INFO& next = connectingTo(kDeviceUid);
    {
        const ControlLock lock;
        next.device_auth_type = AUTHENTICATE_BY_KEY;
        fillField(next.connect_input.auth_key, "NewKey12");
    }
    precheck(next);
    EXPECT_FALSE(refusedBy(second_, next)) << "the answer to the ended connect's precheck";
    EXPECT_TRUE(refusedBy(second_, next)) << "the answer to its own";
}

TEST_F(ServerAnswers, OnlyTheFirstServersOfALongListGetAnEntry) {
    Hosts hosts;
    for (int host = 1; host <= 40; ++host) hosts.push_back("10.0.1." + std::to_string(host));
    storeList(hosts);
    const ControlLock lock;
    _UpdateUdpServerList(session_);
    // The two that the fixture entered keep their places; the list's new servers fill the rest in order.
    EXPECT_EQ(session_.tServerInfo[0].UDPAddr, pelx::addressOf(serverAt("127.0.0.2")));
    EXPECT_EQ(session_.tServerInfo[2].UDPAddr, pelx::addressOf(serverAt("10.0.1.1")));
    EXPECT_EQ(session_.tServerInfo[kMaxServersPerSession - 1].UDPAddr,
              pelx::addressOf(serverAt("10.0.1.30")));
}

}  // namespace

/// The connect asks its servers about the device until they answer, and a server that is to wake it gets the
/// long form.
TEST_F(ServerAnswers, ThePrecheckIsRepeatedInTheLongFormForServersThatWakeTheDevice) {
    gEnableAutoWakeUp = true;
    PELX_Update_Server_ProtoVer(first_.address(), 19);
    PELX_Update_Server_ProtoVer(second_.address(), 18);
    const LogCapture log;
    {
        const ControlLock lock;
        ASSERT_EQ(AddUDPPreCheckTask(session_), 0);
    }
    first_.expect(MSG_P2P_PRECHECK1);
    second_.expect(MSG_P2P_PRECHECK1);
    const lab::Packet longForm = first_.expect(MSG_P2P_PRECHECK2);
    EXPECT_EQ(longForm.body.size(), sizeof(P2P_PRECHECK2));
    // The connect was given no key.
    EXPECT_EQ(textOf(longForm.as<P2P_PRECHECK2>().Key), "");
    EXPECT_TRUE(log.contains("auth key is NULL"));
    second_.expect(MSG_P2P_PRECHECK1);
    EXPECT_TRUE(second_.drain(MSG_P2P_PRECHECK2).empty());
    gEnableAutoWakeUp = false;
}

TEST_F(ServerAnswers, ReportsGoToTheServersThatReadThem) {
    {
        const ControlLock lock;
        session_.tServerInfo[0].nVersion = 11;
        session_.tServerInfo[1].nVersion = 12;
        session_.Mode = CONN_MODE_P2P_MODE;
    }
    for (const int32_t firstToAnswer : {0, 1}) {
        {
            const ControlLock lock;
            session_.nFirstRespondServerIndex = firstToAnswer;
            SendConnectResult(session_, PELX_ER_CAN_NOT_FIND_DEVICE, kReportNoMode, nullptr, true);
        }
        const lab::Packet result = second_.expect(MSG_CONNECT_RESULT);
        EXPECT_EQ(result.header.Flag, kClientToServer);
        const auto report = result.as<CONNECT_RESULT2>();
        EXPECT_EQ(std::string(report.DeviceUID, PELX_UID_LENGTH), kDeviceUid);
        EXPECT_EQ(std::tuple(report.ErrorCode, report.Mode, report.ClientOS),
                  std::tuple(PELX_ER_CAN_NOT_FIND_DEVICE, int8_t{-1}, uint8_t{1}));
        EXPECT_EQ(report.ClientRandomID, locked(session_.sClientRandomID.nRandomID));
        EXPECT_TRUE(first_.drain(MSG_CONNECT_RESULT).empty());

        // Only an old server that answered first hears of the success.
        {
            const ControlLock lock;
            SendConnectSuccess(session_);
        }
        if (firstToAnswer == 0) {
            EXPECT_EQ(first_.expect(MSG_CONNECT_SUCCESS).as<CONNECT_SUCCESS>().Mode, CONN_MODE_P2P_MODE);
        }
    }
    EXPECT_TRUE(first_.drain(MSG_CONNECT_SUCCESS).empty());
    EXPECT_TRUE(second_.drain(MSG_CONNECT_SUCCESS).empty());
}

TEST_F(ServerAnswers, TheServersAreAskedToArrangePunchingInTheFormThatTheyRead) {
    {
        const ControlLock lock;
        session_.tServerInfo[0].nVersion = 29;
        session_.tServerInfo[1].nVersion = 10;
        session_.device_auth_type = AUTHENTICATE_BY_KEY;
        fillField(session_.connect_input.auth_key, "Key12345");
        ASSERT_EQ(AddUDPP2PConnectTask(session_, 6000), 0);
        EXPECT_EQ(session_.eUDPP2PConnectState, UDP_P2P_CONN_START);
    }
    const auto request = first_.expect(MSG_P2P_REQUEST);
    EXPECT_EQ(request.header.Flag, kP2PRequestToServer);
    EXPECT_EQ(request.body.size(), sizeof(P2P_REQUEST3));
    EXPECT_EQ(std::string(request.as<P2P_REQUEST3>().Key, PELX_AUTH_KEY_LENGTH), "Key12345");
    EXPECT_EQ(request.as<P2P_REQUEST3>().ClientRandomID, locked(session_.sClientRandomID.nRandomID));
    // An older server reads only the short form, and so never sees the key.
    EXPECT_EQ(second_.expect(MSG_P2P_REQUEST).body.size(), 96U);

    gnP2PConnectionTimeout = 0;
    {
        const ControlLock lock;
        SessionTaskCleanAllNodes(session_.sTaskList);
        session_.eUDPP2PConnectState = UDP_P2P_CONN_NONE;
        ASSERT_EQ(AddUDPP2PConnectTask(session_, 6000), 0);
        EXPECT_EQ(session_.eUDPP2PConnectState, UDP_P2P_CONN_SKIPPED);
    }
    first_.drain(MSG_P2P_REQUEST);
    EXPECT_FALSE(first_.waitFor(MSG_P2P_REQUEST, std::chrono::milliseconds(300)));
}
