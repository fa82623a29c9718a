#include "session/session_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "Support/log_capture.h"
#include "Support/waiting.h"
#include "Support/wall_clock.h"
#include "core/settings.h"
#include "session/half_open.h"
#include "session/recent_ids.h"
#include "session/send_path.h"
#include "transport/sockets.h"

namespace {

using namespace pelx;
using namespace std::chrono_literals;

constexpr char kUid[] = "ABCDEFGHIJ0123456789";

pelx_ip_addr peer(uint8_t number) {
    return {.port = htons(5000), .addr = {127, 0, 0, number}};
}

class SessionTable : public testing::Test {
protected:
    static constexpr int32_t kSlots = 4;

    void SetUp() override {
        ASSERT_EQ(PELX_Set_Max_Session_Number(kSlots), 0);
        ASSERT_EQ(PELX_Initialize2(0), 0);
    }
    void TearDown() override { EXPECT_EQ(PELX_DeInitialize(), 0); }

    /// The manager ends it when the core stops.
    static ConnectionRef newConnection() {
        ConnectionRef connection;
        EXPECT_EQ(conn::create(gconnMgr, CONN_TYPE_UDP, CONN_MODE_SERVER, connection), 0);
        return connection;
    }
};

TEST_F(SessionTable, GivesOutTheLowestFreeSlotAsNew) {
    for (int32_t sid = 0; sid < kSlots; ++sid) EXPECT_EQ(PELX_Get_SessionID(), sid);
    EXPECT_EQ(PELX_Get_SessionID(), PELX_ER_EXCEED_MAX_SESSION);

    const ControlLock lock;
    EXPECT_TRUE(__IsExceedSession());
    SESSION_INFO& session = gSessionInfo[1];
    const uint32_t generation = session.generation;
    _ReleaseSessionWithSID(3);
    _ReleaseSessionWithSID(1);
    EXPECT_FALSE(__IsExceedSession());

    session.channels[2].ppelxChannelCloseFn = [](int32_t, uint8_t, PELXChannelStatus_e) { ADD_FAILURE(); };
    EXPECT_EQ(PELX_Get_SessionID(), 1);
    EXPECT_NE(session.generation, generation);
    EXPECT_TRUE(session.channels[0].ChON_OFF);
}

TEST_F(SessionTable, AReleaseEndsTheSessionsOwnConnectionsAndTasks) {
    const ConnectionRef master = newConnection(), server = newConnection(), shared = newConnection();
    uint16_t port = 0;
    ASSERT_EQ(conn::setup(shared, nullptr, port), 0);
    {
        const ControlLock lock;
        SESSION_INFO& session = *__Get_Free_Session();
        _SetSendPath(kPathP2P, session, shared, peer(1));
        session.TcpMasterConn[kMaxMasters - 1] = master;
        session.tServerInfo[kMaxServersPerSession - 1].pConn = server;

        const auto idle = [](qova_task_t, uint32_t, uint16_t, void*, bool) { return 0; };
        const auto add = [&](SESSION_TASK_TYPE type) {
            qova_task_t task = qova_TaskMng_Create(1000, 0, 0, idle, nullptr);
            EXPECT_TRUE(SessionTaskAddNode(session.sTaskList, type, task));
            return task;
        };
        const auto lives = [](qova_task_t task) { return qova_TaskMng_ResetTimeCounter(task) == 1; };
        qova_task_t head = add(SESSION_TASK_UDP_P2P), kept = add(SESSION_TASK_KNOCK_R);
        qova_task_t tail = add(SESSION_TASK_UDP_P2P);
        SessionTaskCleanNodesWithType(session.sTaskList, SESSION_TASK_UDP_P2P);
        EXPECT_FALSE(lives(head) || lives(tail));
        EXPECT_TRUE(lives(kept));

        qova_task_t later = add(SESSION_TASK_UDP_RELAY);
        _ReleaseSession(session);
        EXPECT_FALSE(lives(kept) || lives(later));
    }
    const auto ended = [](TConnection* connection) {
        return conn::status(connection) == CONN_STATUS_DISCONNECTED;
    };
    EXPECT_TRUE(test::eventually([&] { return ended(master) && ended(server); }));
    EXPECT_FALSE(ended(shared));
}

TEST_F(SessionTable, SearchesGoByStateAndAnswerTheLowestSlot) {
    const ControlLock lock;
    SESSION_INFO *first = __Get_Free_Session(), *second = __Get_Free_Session(), *third = __Get_Free_Session();
    const ClientRandomID id{0x1234, 9}, shortId{0x1234, 0, RANDOM_ID_16_BYTES};
    first->sClientRandomID = second->sClientRandomID = id;
    third->sClientRandomID = shortId;
    for (SESSION_INFO* session : {first, second, third}) copyText(session->UID, kUid);
    _SetSendPath(kPathUdpRelay, *second, nullptr, peer(2));
    second->RelaySID = 77;

    EXPECT_EQ(__Search_SessionByClientRandomID(id, SEARCH_IS_CONNECTED), second);
    EXPECT_EQ(__Search_SessionByClientRandomID(id, SEARCH_NO_STATE), first);
    EXPECT_EQ(__Search_SessionByClientRandomID(shortId, SEARCH_ON_CONNECTING), third);
    EXPECT_EQ(__Search_SessionByClientRandomID({0x1234, 8}, SEARCH_NO_STATE), nullptr);
    EXPECT_EQ(__Search_SessionByClientRandomID({}, SEARCH_NO_STATE), nullptr);
    EXPECT_EQ(__Search_Session(peer(2)), second);
    EXPECT_EQ(__Search_Session({}), nullptr);
    EXPECT_EQ(__Search_Session_ByRelaySID(peer(2), 77, UDP_V4), second);
    EXPECT_EQ(__Search_Session_ByRelaySID(peer(2), 77, TCP_V4), nullptr);
    EXPECT_EQ(__Search_Session_ByRelaySID(peer(2), 78, UDP_V4), nullptr);
    EXPECT_EQ(__Search_SessionByUID(kUid), second);
    EXPECT_EQ(__Search_OnConnectSessionByUID(kUid), first);
    EXPECT_EQ(__Search_OnConnectSessionByUID2(kUid, 1), third);
    EXPECT_EQ(__Search_OnConnectSessionByUID2(kUid, kSlots), nullptr);
}

TEST_F(SessionTable, AListenGetsEachDeviceSessionOfItsPortOnceEvenAfterItEnded) {
    const ControlLock lock;
    __Get_Free_Session()->bFlag = kSlotConnected;
    __Get_Free_Session()->character = CHARA_PELX_DEVICE;
    SESSION_INFO* ended = __Get_Free_Session();
    ended->character = CHARA_PELX_DEVICE;
    ended->bFlag = kSlotClosedByRemote;

    EXPECT_EQ(__GetNotYetReturnConnectedSession(1), nullptr);
    EXPECT_EQ(__GetNotYetReturnConnectedSession(0), ended);
    EXPECT_EQ(__GetNotYetReturnConnectedSession(0), nullptr);
}

TEST_F(SessionTable, TheAuthenticationTypeIsTheDevicesOnEitherSide) {
    const ControlLock lock;
    SESSION_INFO& session = *__Get_Free_Session();
    EXPECT_EQ(PELX_GetAuthenticationType(0), PELX_ER_INVALID_SID);
    EXPECT_EQ(PELX_GetAuthenticationType(kSlots), PELX_ER_INVALID_SID);
    session.bFlag = kSlotConnected;
    device_auth_type = AUTHENTICATE_BY_KEY;
    EXPECT_EQ(PELX_GetAuthenticationType(0), kNoAuthentication);
    session.character = CHARA_PELX_DEVICE;
    EXPECT_EQ(PELX_GetAuthenticationType(0), 0);
}

TEST_F(SessionTable, ASessionOnlyMovesToABetterPathAndTakesItsConnection) {
    const test::LogCapture log;
    const ConnectionRef tcp = newConnection(), udp = newConnection();
    const ControlLock lock;
    SESSION_INFO& session = *__Get_Free_Session();
    const auto inUse = [&] {
        ConnectionRef connection;
        pelx_ip_addr to;
        const SendPath path = _GetSendPath(session, connection, to);
        return std::tuple(path, connection.get(), int{to.addr[3]});
    };
    EXPECT_EQ(inUse(), std::tuple(kPathNone, nullptr, 0));

    _SetSendPath(kPathTcpRelay, session, tcp, peer(1));
    _SetSendPath(kPathTcpRelay, session, udp, peer(2));
    EXPECT_EQ(inUse(), std::tuple(kPathTcpRelay, tcp.get(), 1));
    _UpdateSendPathAddres(kPathP2P, session, udp, peer(3));
    EXPECT_EQ(inUse(), std::tuple(kPathP2P, udp.get(), 3));
    _UpdateSendPathAddres(kPathP2P, session, udp, peer(4));
    EXPECT_EQ(inUse(), std::tuple(kPathP2P, udp.get(), 4));

    _SetSendPath(kPathLan, session, udp, peer(5));
    _SetSendPath(kPathUdpRelay, session, udp, peer(6));
    _UpdateSendPathAddres(kPathP2P, session, udp, peer(7));
    EXPECT_EQ(inUse(), std::tuple(kPathLan, udp.get(), 5));
    EXPECT_EQ(log.count("SID[0] connected"), 1);
}

TEST_F(SessionTable, OnlyARunningMeasurementGivesAResponseTime) {
    const ControlLock lock;
    SESSION_INFO& session = *__Get_Free_Session();
    _ResponseTimeAck(session);
    EXPECT_EQ(session.ResponseTimeAck, kResponseUntimed);

    _ResponseTimeTest(session);
    test::passTime(300ms);
    _ResponseTimeTest(session);
    _ResponseTimeAck(session);
    const uint32_t measured = session.ResponseTime;
    EXPECT_GE(measured, 300u);
    _ResponseTimeAck(session);
    EXPECT_EQ(session.ResponseTime, measured);
}

TEST_F(SessionTable, TheHalfOpenTableHasTenRecordsMore) {
    const ControlLock lock;
    for (int32_t i = 0; i < kSlots + 10; ++i) EXPECT_EQ(__Get_Free_PreSession(), &gPreSessionInfo[i]);
    EXPECT_EQ(__Get_Free_PreSession(), nullptr);
    _ReleasePreSession(gPreSessionInfo[3]);
    EXPECT_EQ(__Get_Free_PreSession(), &gPreSessionInfo[3]);
}

TEST_F(SessionTable, StalledHandshakesAreRecycledAfterAMinuteAndFinishedOnesAreNot) {
    const test::LogCapture log;
    PELX_Setup_Session_Alive_Timeout(255);
    const ClientRandomID id{1, 2};
    {
        const ControlLock lock;
        for (PRE_SESSION_INFO* record : std::initializer_list<PRE_SESSION_INFO*>{
                 __Get_Free_PreSession(), __Get_Free_Session(), __Get_Free_Session()}) {
            record->character = CHARA_PELX_DEVICE;
            record->sClientRandomID = id;
            ASSERT_EQ(creatingDeviceSessionRecycling(*record), 0);
        }
        gSessionInfo[1].bFlag = kSlotConnected;
    }
    // A task's minute counts from its first run.
    ASSERT_TRUE(log.waitFor("Device session is connected."));
    const auto stalled = [&] {
        const ControlLock lock;
        return (__Search_PreSessionByClientRandomID(id, SEARCH_ON_CONNECTING) != nullptr) +
               (__Search_SessionByClientRandomID(id, SEARCH_ON_CONNECTING) != nullptr);
    };
    EXPECT_EQ(stalled(), 2);

    test::passTime(61s);
    EXPECT_TRUE(test::eventually([&] { return stalled() == 0; }));
    EXPECT_EQ(PELX_Check_Session_Status(1), 0);
    EXPECT_EQ(PELX_Get_SessionID(), 0);
}

/// The memory that the process has taken and touched for itself. Pages of files, which other processes may
/// share and the kernel may drop at any time, are no part of what the code costs.
int64_t anonymousKibibytes() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    int64_t kib = 0;
    for (std::string name; rollup >> name;) {
        if (name == "Anonymous:") rollup >> kib;
    }
    return kib;
}

// A slot costs memory from its first use on, and a slot not yet used acts as a free one.
TEST(LargeSessionTable, CostsOnlyTheSlotsUsedAndActsAsWhole) {
    constexpr int32_t kSlots = 4096;
    constexpr int32_t kLast = kSlots - 1;
    ASSERT_EQ(PELX_Set_Max_Session_Number(kSlots), 0);
    const int64_t before = anonymousKibibytes();
    ASSERT_EQ(PELX_Initialize2(0), 0);
    const int64_t tableKib = kSlots * static_cast<int64_t>(sizeof(SESSION_INFO)) / 1024;
    EXPECT_LT(anonymousKibibytes() - before, tableKib / 4) << "of a table of " << tableKib << " KiB";

    EXPECT_EQ(PELX_Check_Session_Status(kLast), PELX_ER_INVALID_SID);
    EXPECT_EQ(PELX_Connect_Stop_BySID(kLast), PELX_ER_NoERROR);
    EXPECT_EQ(PELX_Connect_Stop_BySID(kSlots), PELX_ER_INVALID_SID);
    EXPECT_EQ(PELX_Get_Remote_ProtocolVersion(kLast - 1), PELX_ER_INVALID_SID);
    EXPECT_EQ(PELX_Get_SessionID(), 0);
    EXPECT_EQ(PELX_Get_SessionID(), 1);
    {
        const ControlLock lock;
        EXPECT_FALSE(__IsExceedSession());
        EXPECT_TRUE(gSessionInfo[kLast].bStopConnect);
        EXPECT_EQ(gSessionInfo[kLast].bFlag, kSlotFree);
    }
    EXPECT_EQ(PELX_DeInitialize(), 0);
    EXPECT_EQ(PELX_Set_Max_Session_Number(kDefaultSessions), 0);
}

TEST(RecentIds, AnIdAnswersForItsOwnStateForTwentySeconds) {
    const ClientRandomID closed{1, 1}, rejected{2, 2};
    RecordRecentRandomID(closed, RANDOM_ID_CLOSED);
    RecordRecentRandomID(rejected, RANDOM_ID_REJECTED);
    test::passTime(10s);
    EXPECT_TRUE(CheckRecentClosedClientRandomID(closed));
    EXPECT_TRUE(CheckRecentClientRandomID(rejected, RANDOM_ID_REJECTED));
    EXPECT_FALSE(CheckRecentClosedClientRandomID(rejected));
    EXPECT_FALSE(CheckRecentClientRandomID(closed, RANDOM_ID_REJECTED));
    test::passTime(10s);
    EXPECT_FALSE(CheckRecentClosedClientRandomID(closed));
}

TEST(RecentIds, AFloodOfRefusalsPushesOutOnlyOlderRefusals) {
    constexpr uint32_t kFlood = 5000;
    RecordRecentRandomID({1, 1}, RANDOM_ID_CLOSED);
    for (uint32_t i = 1; i <= kFlood; ++i) RecordRecentRandomID({i, 0}, RANDOM_ID_REJECTED);
    EXPECT_FALSE(CheckRecentClientRandomID({1, 0}, RANDOM_ID_REJECTED));
    EXPECT_TRUE(CheckRecentClientRandomID({kFlood, 0}, RANDOM_ID_REJECTED));
    EXPECT_TRUE(CheckRecentClosedClientRandomID({1, 1}));
}

}  // namespace
