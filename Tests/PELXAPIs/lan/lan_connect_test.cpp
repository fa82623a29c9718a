// A connect's LAN phase towards a hand-made device, with no server anywhere.
#include <array>

#include "lan/lan_client.h"
#include "lan_fixture.h"
#include "wire/knock_messages.h"

namespace test {
namespace {

using namespace pelx;

class LanConnect : public LanClient {
protected:
    /// One, so that a write past a session's channels leaves the table.
    LanConnect() : LanClient(1) {}
    ~LanConnect() override { PELX_DeInitialize(); }

    std::future<int32_t> connect(int32_t sid) {
        return inBackground([sid] {
            PELXConnectInput input = lab::connectInput();
            return PELX_Connect_ByUIDEx(lab::kUid, sid, &input);
        });
    }

    /// The next request of this kind that the device hears.
    lab::Packet nextRequest(LanRequest kind) {
        while (true) {
            const lab::Packet request = device.expect(MSG_LAN_SEARCH);
            if (request.as<LAN_SEARCH4>().ConnectFlag == kind) return request;
        }
    }
};

TEST_F(LanConnect, TheDevicesAnswerToThePrecheckDecidesTheConnect) {
    const struct {
        LanResult result;
        uint16_t flag;
        int32_t code;  ///< 0 for a session.
    } cases[] = {
        {kLanAccepted, kDeviceToClient, 0},
        {kLanAcceptedWithoutAuth, kDeviceToClient, 0},
        {kLanAccepted, kDeviceToClient | kFlagNoFreeSession, PELX_ER_DEVICE_EXCEED_MAX_SESSION},
        {kLanNoFreeSession, kDeviceToClient, PELX_ER_DEVICE_EXCEED_MAX_SESSION},
        {kLanPortRejected, kDeviceToClient, PELX_ER_PORT_REJECTED},
        {kLanWrongKey, kDeviceToClient, PELX_ER_WRONG_AUTH_KEY},
        {kLanAuthDisabled, kDeviceToClient, PELX_ER_DEVICE_AUTH_DISABLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.result << " " << c.flag);
        const int32_t sid = PELX_Get_SessionID();
        ASSERT_GE(sid, 0);
        std::future<int32_t> result = connect(sid);

        const lab::Packet precheck = nextRequest(kLanPrecheck);
        EXPECT_EQ(precheck.header.Reserved, 0);
        EXPECT_EQ(textOf(precheck.as<LAN_SEARCH4>().UID), lab::kUid);
        EXPECT_EQ(std::string_view(precheck.as<LAN_SEARCH4>().Key, 8), lab::kKey);

        lab::Packet answer =
            answerPacket(searchAnswer(c.result, lab::kUid, longRandomId(precheck.as<LAN_SEARCH4>())));
        answer.header.Flag = c.flag;
        answer.header.ChID = 255;
        device.send(library(), answer);
        if (c.code != 0) {
            EXPECT_EQ(result.get(), c.code);
            for (const lab::Packet& request : device.drain(MSG_LAN_SEARCH)) {
                EXPECT_NE(request.as<LAN_SEARCH4>().ConnectFlag, kLanConnect);
            }
            continue;
        }
        EXPECT_EQ(result.get(), sid);
        const lab::Packet request = nextRequest(kLanConnect);
        EXPECT_EQ(request.from.port, core->endpoint().port);
        EXPECT_EQ(request.as<LAN_SEARCH4>().ClientRandomID, precheck.as<LAN_SEARCH4>().ClientRandomID);
        EXPECT_EQ(lab::sessionInfo(sid).Mode, CONN_MODE_LAN_MODE);
        EXPECT_EQ(PELX_Session_Write(sid, "hi", 2, 0), 2);
        EXPECT_EQ(device.expect(MSG_P2P_PACKET_C2D).payload(), "hi");
        PELX_Session_Close(sid);
    }
}

TEST_F(LanConnect, ABlockingSearchLeavesAConnectsAnswersToIt) {
    std::array<st_LanSearchInfo2, 2> found{};
    std::future<int32_t> search = inBackground([&] { return PELX_Lan_Search2(found.data(), 2, 60000); });
    nextRequest(kLanFind);
    const int32_t sid = PELX_Get_SessionID();
    ASSERT_GE(sid, 0);
    std::future<int32_t> result = connect(sid);
    const lab::Packet precheck = nextRequest(kLanPrecheck);
    device.send(library(), answerPacket(searchAnswer(kLanAccepted, lab::kUid,
                                                     longRandomId(precheck.as<LAN_SEARCH4>()))));
    EXPECT_EQ(result.get(), sid);
    deliver(device, answerPacket(searchAnswer(kLanFound, lab::kUid, {}, "camera")));

    // A stop ends the search early.
    PELX_DeInitialize();
    EXPECT_EQ(search.get(), 1);
    EXPECT_EQ(textOf(found[0].DeviceName), "camera");
}

TEST_F(LanConnect, AnAnswerOfAnOlderDeviceIsKnockedAt) {
    const int32_t sid = PELX_Get_SessionID();
    std::future<int32_t> result = inBackground([sid] { return PELX_Connect_ByUID_Parallel(lab::kUid, sid); });
    const uint32_t randomId = nextRequest(kLanPrecheck).as<LAN_SEARCH4>().ClientRandomID;
    LAN_SEARCH_R answer{.ClientAddr = lab::toAddress(library())};
    fillField(answer.UID, lab::kUid);
    device.send(library(), answerPacket(answer));
    EXPECT_EQ(lab::toEndpoint(device.expect(MSG_P2P_PUNCH_TO).as<PUNCH_TO>().WanAddr), library());
    const lab::Packet knock = device.expect(MSG_P2P_KNOCK);
    EXPECT_EQ(knock.body.size(), sizeof(P2P_KNOCK));
    EXPECT_EQ(knock.header.Reserved, 1);
    EXPECT_EQ(knock.as<P2P_KNOCK>().ClientRandomID, randomId & 0xFFFFU);
    PELX_Connect_Stop_BySID(sid);
    EXPECT_EQ(result.get(), PELX_ER_CONNECT_IS_STOPPED);
}

TEST_F(LanConnect, ALanTimeOutOfZeroLeavesTheLanAlone) {
    PELX_Setup_LANConnection_Timeout(0);
    const int32_t sid = PELX_Get_SessionID();
    std::future<int32_t> result = connect(sid);
    EXPECT_TRUE(eventually([sid] {
        const Lock lock(gSessionLock);
        return gSessionInfo[sid].eLANSearchState == LAN_SEARCH_SKIPPED;
    }));
    settle(device);
    EXPECT_TRUE(device.drain(MSG_LAN_SEARCH).empty());
    PELX_Connect_Stop_BySID(sid);
    EXPECT_EQ(result.get(), PELX_ER_CONNECT_IS_STOPPED);
}

TEST(PrivateAddress, IsInOneOfTheThreePrivateRanges) {
    const struct {
        const char* address;
        bool isPrivate;
    } cases[] = {
        {"10.0.0.1", true},       {"10.255.255.255", true},
        {"11.0.0.1", false},      {"9.255.255.255", false},
        {"172.16.0.1", true},     {"172.31.255.1", true},
        {"172.15.0.1", false},    {"172.32.0.1", false},
        {"192.168.0.1", true},    {"192.169.0.1", false},
        {"192.167.255.1", false}, {"198.51.100.4", false},
        {"127.0.0.1", false},     {"", false},
        {"192.168.1", false},     {nullptr, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPrivateIP(c.address), c.isPrivate) << (c.address ? c.address : "null");
}

}  // namespace
}  // namespace test
