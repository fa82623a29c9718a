#include <gmock/gmock.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <future>
#include <thread>
#include <vector>

#include "Support/log_capture.h"
#include "Support/resources.h"
#include "core/local_network.h"
#include "core/settings.h"
#include "networks.h"
#include "session/half_open.h"
#include "session/recent_ids.h"
#include "session/send_path.h"
#include "transport/sockets.h"

namespace {

using namespace pelx;

/// A connected session whose peer never answers.
int32_t openSession() {
    const int32_t sid = PELX_Get_SessionID();
    const ControlLock lock;
    _SetSendPath(kPathLan, gSessionInfo[sid], nullptr, {});
    return sid;
}

/// Runs on a thread of its own, since a thread never gets rid of its filter.
int32_t startWithoutNewThreads() {
    return std::async(std::launch::async,
                      [] {
                          sock_filter refuseClone[] = {
                              BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
                              BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
                              BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                              BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
                          };
                          const sock_fprog program{std::size(refuseClone), refuseClone};
                          EXPECT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
                          EXPECT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
                          return PELX_Initialize2(0);
                      })
        .get();
}

TEST(CoreLifecycle, StartsOnceAndStopsOnce) {
    EXPECT_EQ(PELX_DeInitialize(), PELX_ER_NOT_INITIALIZED);
    EXPECT_EQ(PELX_Get_SessionID(), PELX_ER_NOT_INITIALIZED);

    ASSERT_EQ(PELX_Initialize2(4000), 0);
    EXPECT_EQ(PELX_Initialize2(5000), PELX_ER_ALREADY_INITIALIZED);
    EXPECT_EQ(gP2PLocalUdpPort, 4000);
    EXPECT_TRUE(gFixedPort);
    EXPECT_EQ(PELX_Set_Max_Session_Number(0), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Set_Max_Session_Number(5), PELX_ER_ALREADY_INITIALIZED);
    EXPECT_EQ(PELX_DeInitialize(), 0);
    EXPECT_EQ(PELX_DeInitialize(), PELX_ER_NOT_INITIALIZED);

    ASSERT_EQ(PELX_Initialize(1234, "a", "b", "c", "d"), 0);
    EXPECT_EQ(gP2PLocalUdpPort, 0);
    EXPECT_FALSE(gFixedPort);
    EXPECT_EQ(PELX_DeInitialize(), 0);
}

TEST(CoreLifecycle, AStopResetsTheConnectSettingsButKeepsTheAliveTimeOut) {
    ASSERT_EQ(PELX_Initialize2(0), 0);
    PELX_TCPRelayOnly_TurnOn();
    PELX_Setup_LANConnection_Timeout(100);
    PELX_Setup_P2PConnection_Timeout(0);
    PELX_Setup_Session_Alive_Timeout(0);
    EXPECT_EQ(std::tuple(gbTcpRelayMode.load(), gnLANConnectionTimeout.load(), gnP2PConnectionTimeout.load()),
              std::tuple(1, 100, 0));
    ASSERT_EQ(PELX_DeInitialize(), 0);

    EXPECT_EQ(std::tuple(gbTcpRelayMode.load(), gnLANConnectionTimeout.load(), gnP2PConnectionTimeout.load()),
              std::tuple(0, -1, -1));
    EXPECT_EQ(gnSessionAliveTimeout, 1);
    PELX_Setup_Session_Alive_Timeout(UINT32_MAX);
    EXPECT_GE(gnSessionAliveTimeout, 255);
}

TEST(CoreLifecycle, ManyRunsLeaveNothingBehind) {
    const test::LogCapture log;
    const test::Resources before = test::Resources::now();
    const ClientRandomID id{7, 7};
    for (int run = 0; run < 50; ++run) {
        ASSERT_EQ(PELX_Initialize2(4000), 0);
        ASSERT_EQ(PELX_OpenUDP_P2PSocket(), 0);
        ASSERT_EQ(openSession(), 0);
        ASSERT_FALSE(CheckRecentClosedClientRandomID(id));
        RecordRecentRandomID(id, RANDOM_ID_CLOSED);
        {
            const ControlLock lock;
            ASSERT_EQ(creatingDeviceSessionRecycling(*__Get_Free_PreSession()), 0);
            ASSERT_EQ(creatingDeviceSessionRecycling(*__Get_Free_Session()), 0);
        }
        ASSERT_EQ(PELX_DeInitialize(), 0);
    }
    EXPECT_TRUE(before.restored());
}

TEST(CoreLifecycle, AStopSendsWaitingAndArrivingCallsAway) {
    for (int run = 0; run < 20; ++run) {
        ASSERT_EQ(PELX_Initialize2(0), 0);
        std::atomic<int> started = 0;
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i) {
            const int32_t sid = openSession();
            callers.emplace_back([&started, sid] {
                char buffer[16];
                ++started;
                EXPECT_THAT(PELX_Session_Read(sid, buffer, sizeof buffer, 3'600'000, 0),
                            testing::AnyOf(PELX_ER_TIMEOUT, PELX_ER_NOT_INITIALIZED));
            });
            callers.emplace_back([&started, sid] {
                ++started;
                while (PELX_GetAuthenticationType(sid) == kNoAuthentication) std::this_thread::yield();
                EXPECT_EQ(PELX_Check_Session_Status(sid), PELX_ER_NOT_INITIALIZED);
            });
        }
        EXPECT_TRUE(test::eventually([&] { return started == 8; }));
        EXPECT_EQ(PELX_DeInitialize(), 0);
        for (std::thread& caller : callers) caller.join();
    }
}

TEST(CoreLifecycle, AStopCallsEachCloseCallbackOnceWithNoLockHeld) {
    ASSERT_EQ(PELX_Initialize2(0), 0);
    openSession();
    int calls = 0;
    const auto onClose = [](int32_t sid, uint8_t channel, PELXChannelStatus_e status, void* count) {
        ++*static_cast<int*>(count);
        EXPECT_EQ(std::tuple(sid, channel, status), std::tuple(1, 5, PELX_DEINITIALIZED));
        EXPECT_EQ(PELX_Initialize2(0), PELX_ER_ALREADY_INITIALIZED);
        EXPECT_EQ(PELX_DeInitialize(), PELX_ER_NOT_INITIALIZED);
        std::thread([] { const ControlLock lock; }).join();
    };
    PELX_Session_Set_CloseCb_With_Arg(openSession(), 5, onClose, kCallerTag, &calls);
    EXPECT_EQ(PELX_DeInitialize(), 0);
    EXPECT_EQ(calls, 1);
}

TEST(CoreLifecycle, AFailedStartLeavesNothingBehindAndCanBeRepeated) {
    const test::LogCapture log;
    const test::Resources before = test::Resources::now();
    ASSERT_EQ(PELX_Set_Max_Session_Number(INT32_MAX), 0);
    EXPECT_EQ(PELX_Initialize2(0), PELX_ER_MEM_INSUFFICIENT);
    ASSERT_EQ(PELX_Set_Max_Session_Number(2), 0);

    EXPECT_EQ(startWithoutNewThreads(), PELX_ER_CONNECTION_MANAGER_FAILED);

    // With the receive thread there already, the start gets as far as the task thread.
    TConnectionManager* manager = nullptr;
    ASSERT_EQ(TConnManager_create(&manager), 0);
    EXPECT_EQ(startWithoutNewThreads(), PELX_ER_CONNECTION_MANAGER_FAILED);
    EXPECT_EQ(TObject_decRef(manager), 0);
    EXPECT_EQ(gSessionInfo, nullptr);
    EXPECT_EQ(gPreSessionInfo, nullptr);
    EXPECT_TRUE(before.restored());

    EXPECT_EQ(PELX_Initialize2(0), 0);
    EXPECT_EQ(PELX_DeInitialize(), 0);
}

TEST(LocalNetwork, HoldsTheInterfacesOrInventsAMacAddress) {
    ASSERT_EQ(PELX_Initialize2(0), 0);
    EXPECT_FALSE(gsLocalNetworkInfo.isDetected);
    EXPECT_NE(gsLocalNetworkInfo.nLowerPartialMACAddr, 0u);
    EXPECT_NE(gsLocalNetworkInfo.nHigherPartialMACAddr, 0u);
    ASSERT_EQ(PELX_DeInitialize(), 0);

    const std::string address = lab::useOneHost();
    gSetMACAddr = 1;
    copyText(gstrV4MAC, "AA:BB:CC:DD:EE:FF");
    ASSERT_EQ(PELX_Initialize2(4000), 0);
    EXPECT_EQ(gsLocalNetworkInfo.nHigherPartialMACAddr, 0xAABBu);
    EXPECT_EQ(gsLocalNetworkInfo.nLowerPartialMACAddr, 0xCCDDEEFFu);
    ASSERT_EQ(gsLocalNetworkInfo.nAddrCount, 1);
    EXPECT_EQ(AddressText(gsLocalNetworkInfo.sLocalAddr[0]).c_str(), address);
    EXPECT_EQ(ntohs(gsLocalNetworkInfo.sLocalAddr[0].sin_port), 4000);

    gP2PLocalUdpPort = 4001;
    UpdateLocalPort();
    EXPECT_EQ(ntohs(gsLocalNetworkInfo.sLocalAddr[0].sin_port), 4001);
    EXPECT_EQ(PELX_DeInitialize(), 0);
}

}  // namespace
