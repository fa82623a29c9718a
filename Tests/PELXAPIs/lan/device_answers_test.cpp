#include "lan/lan_device.h"
#include "lan_fixture.h"

namespace test {
namespace {

using namespace pelx;

constexpr ClientRandomID kClientId{0x0A0B0C0D, 0x01020304};

void logIn(const char* key = lab::kKey) {
    ASSERT_EQ(lab::logIn({.key = key}), PELX_ER_MASTER_NOT_RESOLVED);
}

lab::Packet precheck(std::string_view key = lab::kKey, const ClientRandomID& id = kClientId,
                     size_t size = sizeof(LAN_SEARCH4)) {
    return requestPacket(searchRequest(kLanPrecheck, id, key), size);
}

lab::Packet connectRequest(const ClientRandomID& id = kClientId) {
    lab::Packet packet = requestPacket(searchRequest(kLanConnect, id));
    packet.header.ChID = 255;
    return packet;
}

TEST_F(LanDevice, FindsAreAnsweredOnceItListensUnlessItIsUndetectable) {
    logIn();
    const lab::Packet find = requestPacket(searchRequest(kLanFind));
    EXPECT_FALSE(answerTo(find, searchSocket()));

    lab::startListening();
    PELX_Set_Device_Name(std::string(200, 'n').c_str());
    const std::optional<lab::Packet> answer = answerTo(find, searchSocket());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.Flag, kDeviceToClient);
    ASSERT_EQ(answer->body.size(), sizeof(LAN_SEARCH3B_R));
    EXPECT_EQ(textOf(answer->as<LAN_SEARCH3B_R>().UID), lab::kUid);
    EXPECT_EQ(textOf(answer->as<LAN_SEARCH3B_R>().DeviceName), std::string(128, 'n'));
    EXPECT_EQ(answer->as<LAN_SEARCH3B_R>().Result, kLanFound);

    // Of the fifteen slots, the device answers one.
    int answered = 0;
    for (uint32_t slot = 1; slot <= kAnswerSlots; ++slot) {
        LAN_SEARCH4 body = searchRequest(kLanFind);
        body.nTarget = slot;
        if (answerTo(requestPacket(body, sizeof body, MSG_LAN_SEARCH_4))) ++answered;
    }
    EXPECT_EQ(answered, 1);

    PELX_Set_Device_Lan_Detectable(0);
    EXPECT_FALSE(answerTo(find));
    EXPECT_TRUE(log.contains("NOT support LAN_SEARCH_FIND"));
    EXPECT_EQ(resultOf(precheck()), kLanAccepted);

    // The oldest search is answered all the same, and told where the client is.
    const std::optional<lab::Packet> oldest =
        answerTo(lab::makePacket(MSG_LAN_SEARCH, kClientToDevice, "old"));
    ASSERT_TRUE(oldest);
    ASSERT_EQ(oldest->body.size(), sizeof(LAN_SEARCH2A_R));
    EXPECT_EQ(lab::toEndpoint(oldest->as<LAN_SEARCH2A_R>().ClientAddr), client.endpoint());
}

TEST_F(LanDevice, APrecheckMustCarryTheKeyAndTakesOneRecordThatTheConnectRequestPromotes) {
    logIn();
    lab::startListening();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(resultOf(precheck(lab::kKey, {0, 1})), -1);
    EXPECT_EQ(resultOf(precheck(lab::kKey, kClientId, sizeof(LAN_SEARCH3))), -1);
    EXPECT_TRUE(log.contains("Ignore LAN_SEARCH_CONNECT_PRECHECK"));
    EXPECT_EQ(resultOf(precheck("Key12346")), kLanWrongKey);
    EXPECT_EQ(halfOpenCount(), 0);

    LAN_SEARCH4 otherDevice = searchRequest(kLanPrecheck, kClientId, lab::kKey);
    fillField(otherDevice.UID, "LABCAMERA00000000002");
    EXPECT_EQ(resultOf(requestPacket(otherDevice)), -1);

    const std::optional<lab::Packet> accepted = answerTo(precheck());
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->as<LAN_SEARCH3B_R>().Result, kLanAccepted);
    EXPECT_EQ(longRandomId(accepted->as<LAN_SEARCH3B_R>()).nRandomID, kClientId.nRandomID);
    EXPECT_EQ(accepted->as<LAN_SEARCH3B_R>().PartialMACAddr, kClientId.nPartialMACAddr);
    EXPECT_EQ(resultOf(precheck()), kLanAccepted);
    EXPECT_EQ(halfOpenCount(), 1);

    EXPECT_FALSE(answerTo(connectRequest({7, 8})));
    EXPECT_TRUE(log.contains("not found in PreSession"));

    EXPECT_FALSE(answerTo(connectRequest()));
    const int32_t sid = lab::acceptClient();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(halfOpenCount(), 0);
    EXPECT_EQ(lab::sessionInfo(sid).Mode, CONN_MODE_LAN_MODE);
    EXPECT_EQ(PELX_Session_Write(sid, "hello", 5, 0), 5);
    EXPECT_EQ(client.expect(MSG_P2P_PACKET_D2C).payload(), "hello");

    // A client that did not hear the answer asks again.
    EXPECT_EQ(resultOf(precheck()), kLanAccepted);
    EXPECT_FALSE(answerTo(connectRequest()));
    EXPECT_TRUE(log.contains("MSG_LAN_SEARCH3 is connected"));
}

TEST_F(LanDevice, ADeviceWithoutAKeyRefusesAClientThatHasOne) {
    logIn(nullptr);
    lab::startListening();
    const struct {
        std::string_view key;
        uint8_t version;
        size_t size;
        int64_t result;
    } cases[] = {
        {kNoKey, kProtocolVersion, sizeof(LAN_SEARCH4), kLanAcceptedWithoutAuth},
        {"", kProtocolVersion, sizeof(LAN_SEARCH4), kLanAcceptedWithoutAuth},
        {lab::kKey, kProtocolVersion, sizeof(LAN_SEARCH4), kLanAuthDisabled},
        {kNoKey, 26, sizeof(LAN_SEARCH4), kLanAuthDisabled},
        {"", 26, sizeof(LAN_SEARCH4), kLanAccepted},
        {lab::kKey, kProtocolVersion, sizeof(LAN_SEARCH3), kLanAccepted},
    };
    uint32_t nextId = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(nextId);
        lab::Packet request = precheck(c.key, {nextId++, 1}, c.size);
        request.header.Version = c.version;
        EXPECT_EQ(resultOf(request), c.result);
    }
}

TEST_F(LanDevice, ARefusedClientIsToldWhyAndRemembered) {
    logIn();
    EXPECT_EQ(resultOf(precheck()), kLanPortRejected);
    EXPECT_EQ(resultOf(precheck()), kLanPortRejected);
    EXPECT_TRUE(log.contains("already rejected"));

    lab::startListening();
    EXPECT_EQ(resultOf(precheck()), kLanPortRejected);
    EXPECT_EQ(resultOf(requestPacket(searchRequest(kLanPrecheck, {2, 2}, lab::kKey, 5), sizeof(LAN_SEARCH4),
                                     MSG_LAN_SEARCH_BY_PORT)),
              kLanPortRejected);

    for (int32_t i = 0; i < kSessions; ++i) ASSERT_GE(PELX_Get_SessionID(), 0);
    EXPECT_EQ(resultOf(precheck(lab::kKey, {3, 3})), kLanNoFreeSession);
    EXPECT_EQ(halfOpenCount(), 0);
}

TEST_F(LanDevice, APrecheckWhoseRecordCannotBeRecycledIsNotAnswered) {
    logIn();
    lab::startListening();
    // No task can be created once the task manager has stopped.
    qova_TaskMng_DeInit();
    EXPECT_EQ(resultOf(precheck()), -1);
    EXPECT_EQ(halfOpenCount(), 0);
    EXPECT_TRUE(log.contains("qova_TaskMng_Create failed"));
    EXPECT_FALSE(log.contains("exceed max session"));
}

TEST_F(LanDevice, NothingOnAServersStreamIsTakenForTheLan) {
    logIn();
    lab::startListening();
    ASSERT_EQ(resultOf(precheck()), kLanAccepted);
    constexpr ClientRandomID kOwnId{0x0E0F, 0x0506};
    {
        // The device connects to another as well, and waits for its answer on the LAN.
        const ControlLock lock;
        SESSION_INFO& session = *__Get_Free_Session();
        copyText(session.UID, lab::kUid);
        session.sClientRandomID = kOwnId;
        session.bFlagOnConnect = kConnectRunning;
        session.eLANSearchState = LAN_SEARCH_START;
    }
    const TcpWireServer server;
    const ConnectionRef connection = connectTo(server.endpoint());
    const TcpWirePeer stream = server.accept();
    const int before = log.count("Receive unknow message");
    stream.send(connectRequest());
    stream.send(answerPacket(searchAnswer(kLanAccepted, lab::kUid, kOwnId)));
    stream.send(lab::makePacket(static_cast<MessageType>(0x7777), kPeerToPeer));
    ASSERT_TRUE(eventually([&] { return log.count("Receive unknow message") > before; }));

    EXPECT_EQ(halfOpenCount(), 1);
    const Lock lock(gSessionLock);
    PELX_Check_Session_Status(1);  // a lookup builds a slot that was never used
    EXPECT_EQ(gSessionInfo[0].bFlag, kSlotConnecting);
    EXPECT_EQ(gSessionInfo[1].bFlag, kSlotFree);
}

TEST_F(LanDevice, TheTaskThatRepeatsAnAcceptanceEndsOnceTheClientIsIn) {
    logIn();
    PRE_SESSION_INFO* record = nullptr;
    {
        const ControlLock lock;
        record = __Get_Free_PreSession();
        ASSERT_NE(record, nullptr);
        record->character = CHARA_PELX_DEVICE;
        record->sClientRandomID = kClientId;
        record->remoteLAN = client.address();
        ASSERT_EQ(AddLanSearchPrecheckRTask(*record), 0);
    }
    for (int i = 0; i < 2; ++i) {
        const auto answer = client.expect(MSG_LAN_SEARCH_R).as<LAN_SEARCH3B_R>();
        EXPECT_EQ(answer.Result, kLanAccepted);
        EXPECT_EQ(answer.ClientRandomID, kClientId.nRandomID);
    }
    {
        const ControlLock lock;
        record->eLANSearchState = LAN_SEARCH_CONNECT_SUCCESS;
    }
    EXPECT_TRUE(eventually([&] {
        const Lock lock(gSessionLock);
        return record->sTaskList.pHead == nullptr;
    }));
    const ControlLock lock;
    _ReleasePreSession(*record);
}

}  // namespace
}  // namespace test
