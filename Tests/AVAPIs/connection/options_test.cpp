/*
 * Checks how an AV connection takes its options through the generic Set and Get calls and through
 * the public calls, and then how its protocol state, stop flags and statistics behave. The tests
 * allocate a connection through the fixture, act on it by index or interface, and read the result
 * straight from the AVConn behind it. Some tests write those fields themselves, such as the resend
 * or protocol flag, to reach a state without a real peer. The protocol state is started and
 * released with the connection's lock held.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "AVAPIs/av_fixture.h"
#include "Support/wall_clock.h"
#include "connection/options.h"

namespace {

using namespace test;

/// One connection of a server or a client, reached as the public calls reach it.
struct OneConnection : AvWorld {
    // A serviceType of 1 makes a server and 0 a client. The reference is taken to learn the
    // interface pointer and is given back at once; the tests go on using av while the index stays
    // allocated.
    explicit OneConnection(int32_t serviceType = 1)
        : index(allocate(kAvChannel, AV_SECURITY_SIMPLE, serviceType)) {
        EXPECT_EQ(_VemroAvInterfaceInnerGetReference(index, &av), 0);
        _VemroAvInterfaceInnerDereference(index);
    }
    AVConn* conn() const { return avConnOf(av); }

    int32_t index;
    IVemroAV* av = nullptr;
};

TEST(AvOptions, TakeARecordOnlyWhenItsSizeAgreesTwice) {
    const OneConnection one;
    // The stated cb and the size argument must both equal the size of the record; a mismatch in
    // either, or a null record, leaves the option as it was. The value is in KB: 512 is stored as
    // 524288 bytes.
    AVClientBufferSize buffer{sizeof buffer, 512, 1};
    EXPECT_EQ(one.av->Set(one.av, AV_SET_CLIENT_BUFFER_SIZE, &buffer, 8), AV_ER_INVALID_ARG);
    buffer.cb = 8;
    EXPECT_EQ(one.av->Set(one.av, AV_SET_CLIENT_BUFFER_SIZE, &buffer, sizeof buffer), AV_ER_INVALID_ARG);
    EXPECT_EQ(one.av->Set(one.av, AV_SET_CLIENT_BUFFER_SIZE, nullptr, sizeof buffer), AV_ER_INVALID_ARG);
    EXPECT_EQ(one.conn()->avUserConfig.m_maxClientBufSize, 0x100000U) << "unchanged";
    buffer.cb = sizeof buffer;
    EXPECT_EQ(one.av->Set(one.av, AV_SET_CLIENT_BUFFER_SIZE, &buffer, sizeof buffer), 0);
    EXPECT_EQ(one.conn()->avUserConfig.m_maxClientBufSize, 524288U);
    EXPECT_EQ(one.conn()->avUserConfig.bIsUsrSetupClientBufSize, 1U);

    uint8_t untouched[64];
    std::memset(untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(one.av->Get(one.av, static_cast<AV_GET_CONFIG>(7), untouched, 8), 0);
    EXPECT_EQ(one.av->Set(one.av, static_cast<AV_SET_CONFIG>(9), untouched, 8), 0);
    EXPECT_EQ(untouched[0], 0xAB);
    AVServerResendBufferSize size{4, 0};
    EXPECT_EQ(one.av->Get(one.av, AV_GET_SERVER_RESEND_BUFFER_SIZE, &size, sizeof size), AV_ER_INVALID_ARG);
}

TEST(AvOptions, PublicCallsCarryTheirValuesAndRefuseBadOnes) {
    OneConnection one;
    uint32_t kb = 0;
    avServSetResendSize(one.index, 512);
    EXPECT_EQ(avServGetResendSize(one.index, &kb), 0);
    EXPECT_EQ(kb, 512U);
    EXPECT_EQ(avServGetResendSize(one.index, nullptr), 0);
    EXPECT_EQ(one.conn()->avUserConfig.m_nResendQueueSize, 512U * 1024);
    // Sizes beyond what 32 bits of bytes hold are as large as those can be, never a wrapped few bytes.
    avServSetResendSize(one.index, 4U * 1024 * 1024);
    // 4194304 KB are 2^32 bytes, one more than 32 bits hold, so a plain product would be 0; the
    // limit is stored instead.
    EXPECT_EQ(one.conn()->avUserConfig.m_nResendQueueSize, UINT32_MAX);
    EXPECT_EQ(avClientSetRecvBufMaxSize(one.index, UINT32_MAX), 0);
    EXPECT_EQ(one.conn()->avUserConfig.m_maxClientBufSize, UINT32_MAX);
    avServSetResendSize(one.index, 512);

    EXPECT_EQ(avServSetDelayInterval(one.index, 10, 30), 0);
    EXPECT_EQ(one.conn()->avUserConfig.nPacketDelayInterval, 10);
    EXPECT_EQ(one.conn()->avUserConfig.m_nDelay, 30);
    EXPECT_EQ(avSetAudioLostCondition(one.index, 40), 0);
    EXPECT_EQ(one.conn()->avUserConfig.m_audioLostCondition, 40);
    one.conn()->avInfo.m_bNewAVAPIProtocol = 1;
    EXPECT_EQ(avServSetDelayInterval(one.index, 1, 1), AV_ER_NOT_SUPPORTED);
    EXPECT_EQ(avSetAudioLostCondition(one.index, 1), AV_ER_NOT_SUPPORTED);

    EXPECT_EQ(avClientSetRecvBufMaxSize(one.index, 256), 0);
    EXPECT_EQ(one.conn()->avUserConfig.m_maxClientBufSize, 256U * 1024);
    // This call takes no index: it changes the connection that already exists as well as the
    // global value. Its server counterpart below leaves the client size untouched.
    avClientSetMaxBufSize(128);
    EXPECT_EQ(one.conn()->avUserConfig.m_maxClientBufSize, 128U * 1024) << "every live index";
    EXPECT_EQ(gMaxClientBufKbSize, 128U);
    avServSetMaxBufSize(1);
    EXPECT_EQ(one.conn()->avUserConfig.m_maxClientBufSize, 128U * 1024);

    EXPECT_EQ(avServResetBuffer(one.index, static_cast<AV_RESET_TARGET>(3), 0), AV_ER_NOT_SUPPORTED);
    EXPECT_FLOAT_EQ(avResendBufUsageRate(-1), -20000.0F);
    EXPECT_FLOAT_EQ(avClientRecvBufUsageRate(99), -20000.0F);
    EXPECT_EQ(avSendIOCtrl(-1, 0, nullptr, -1), AV_ER_INVALID_ARG) << "before the index";
    char buffer[8];
    EXPECT_EQ(avRecvIOCtrl(one.index, nullptr, buffer, -1, 0), AV_ER_INVALID_ARG);
    EXPECT_EQ(avStatusCheck(-1, nullptr), AV_ER_INVALID_ARG);
}

TEST(AvOptions, KuveOnlyOnAServerWithResend) {
    OneConnection server;
    const int32_t client = server.allocate(kAvChannel + 1, AV_SECURITY_SIMPLE, 0);
    EXPECT_EQ(avKUVESetting(client, 1, 3, 50, 5, 3, 50, AV_KUVE_LEVEL_QUALITY_NORMAL), -20020);
    EXPECT_EQ(avKUVECheck(client), -20020);

    EXPECT_EQ(avKUVESetting(server.index, 1, 3, 50, 5, 3, 50, AV_KUVE_LEVEL_QUALITY_NORMAL),
              AV_ER_INVALID_ARG)
        << "without resend";
    server.conn()->avInfo.bResend = 1;
    EXPECT_EQ(avKUVECheck(server.index), AV_ER_INVALID_ARG) << "off";
    // Each row changes one value of the accepted set 3, 50, 5, 3, 50, 0. A clean value of 2 or 10
    // is refused, as are ratio 49 and 101, keep 4, increase 2, decrease 0 and 101, and level 5.
    const struct {
        uint32_t clean, ratio, keep, increase, decrease, level;
    } refused[] = {{2, 50, 5, 3, 50, 0},  {10, 50, 5, 3, 50, 0}, {3, 49, 5, 3, 50, 0},
                   {3, 101, 5, 3, 50, 0}, {3, 50, 4, 3, 50, 0},  {3, 50, 5, 2, 50, 0},
                   {3, 50, 5, 3, 0, 0},   {3, 50, 5, 3, 101, 0}, {3, 50, 5, 3, 50, 5}};
    for (const auto& r : refused) {
        EXPECT_EQ(avKUVESetting(server.index, 1, r.clean, r.ratio, r.keep, r.increase, r.decrease,
                                static_cast<AV_KUVE_LEVEL>(r.level)),
                  AV_ER_INVALID_ARG)
            << r.clean << " " << r.ratio << " " << r.keep << " " << r.increase << " " << r.decrease << " "
            << r.level;
    }
    EXPECT_EQ(avKUVESetting(server.index, 1, 3, 50, 5, 3, 50, AV_KUVE_LEVEL_QUALITY_NORMAL), 0);
    EXPECT_EQ(avKUVECheck(server.index), AV_KUVE_LEVEL_QUALITY_NORMAL);
    // A reset replaces the level while the control stays on; level 5 is refused here as in the
    // setting.
    EXPECT_EQ(avKUVEReset(server.index, AV_KUVE_LEVEL_QUALITY_HIGH), 0);
    EXPECT_EQ(avKUVECheck(server.index), AV_KUVE_LEVEL_QUALITY_HIGH);
    EXPECT_EQ(avKUVEReset(server.index, static_cast<AV_KUVE_LEVEL>(5)), AV_ER_INVALID_ARG);
    // With the second argument 0 the call succeeds and switches the control off, so the check
    // fails again as it did before the first setting.
    EXPECT_EQ(avKUVESetting(server.index, 0, 3, 50, 5, 3, 50, AV_KUVE_LEVEL_QUALITY_HIGH), 0);
    EXPECT_EQ(avKUVECheck(server.index), AV_ER_INVALID_ARG);
}

TEST(AvProtocolState, ReleasedTwiceHarmlesslyAndReadsAsStoppedByTheModule) {
    const OneConnection one(0);
    AVConn* conn = one.conn();
    {
        const pelx::Lock lock(conn->avConnLock);
        __unInitAVConnAVInfo(conn);  // never initialised, as an exit during a handshake meets it
    }
    // The release leaves the stop bit set, so code that still polls this client sees that it must
    // end.
    EXPECT_EQ(CheckAvConnForceStoped(conn), 1);
    EXPECT_EQ(conn->avInfo.force_stop_client & AV_STOP_BY_SDK, AV_STOP_BY_SDK);

    const pelx::Lock lock(conn->avConnLock);
    ASSERT_EQ(__initAVConnAVInfo(conn), 0);
    AVInfo_t& info = conn->avInfo;
    EXPECT_EQ(CheckAvConnForceStoped(conn), 0) << "a new start";
    EXPECT_EQ(info.m_nSID, -1);
    EXPECT_EQ(info.m_retResult, -1);
    EXPECT_EQ(info.m_nMaxSize_ViewAcc, 257U);
    EXPECT_NE(info.m_pSBlockFIFOAVFrame, nullptr);
    EXPECT_NE(info.m_pBlockFIFOResend, nullptr);
    EXPECT_NE(info.m_acked_packets, nullptr);
    EXPECT_EQ(info.m_acked_packets_max_size, 4096U);
    st_AVAbility oldest{};
    GetOpCodeSupportVer1(&oldest);
    EXPECT_EQ(std::memcmp(&info.m_opRemoteAbility, &oldest, sizeof oldest), 0) << "an old peer's set";
    EXPECT_EQ(info.m_sender.m_sendInterfaceUserData, conn);

    // What a start left is freed by the next, and by the release.
    info.m_acked_packets[0] = qova_packet_Alloc("x", 1, nullptr, 0, 0);
    // The packet and its count are planted by hand, so that the next start finds something left
    // over to free.
    info.m_acked_packets_size = 1;
    info.m_nSID = one.session.sid;
    info.m_bNewAVAPIProtocol = 1;
    info.m_SorC = 0;
    ASSERT_EQ(__initAVConnAVInfo(conn), 0);
    // The second release runs on state already given up and must free nothing twice. Afterwards
    // the session is -1 again, while the protocol flag survives.
    __unInitAVConnAVInfo(conn);
    __unInitAVConnAVInfo(conn);
    EXPECT_EQ(info.m_nSID, -1);
    EXPECT_EQ(info.m_pSBlockFIFOAVFrame, nullptr);
    EXPECT_EQ(info.m_bNewAVAPIProtocol, 1U) << "kept";
    EXPECT_EQ(CheckAvConnForceStoped(conn), 1);
}

TEST(AvProtocolState, ForceStopRaisesTheStopOfTheConnectionsRole) {
    const OneConnection server;
    IVemroAVInner* inner = reinterpret_cast<IVemroAVInner*>(server.av);
    // An unknown inner selector also answers 0, without raising a stop.
    EXPECT_EQ(inner->SetInner(server.av, static_cast<AV_SET_INNER_CONFIG>(1), nullptr, 0), 0);
    EXPECT_EQ(server.conn()->avInfo.force_stop_server, 0);
    EXPECT_EQ(inner->SetInner(server.av, AV_SET_INNER_FORCE_STOP, nullptr, 0), 0);
    EXPECT_EQ(server.conn()->avInfo.bForceExitServer, 1);
    EXPECT_EQ(server.conn()->avInfo.force_stop_server, AV_STOP_BY_SDK);
    EXPECT_EQ(server.conn()->avInfo.force_stop_client, 0);
    EXPECT_EQ(server.av->SendRequest(server.av, 0, nullptr, 0, 1), AV_ER_NOT_SUPPORTED);
}

TEST(AvStatistics, EventsCountIntoTheirRing) {
    const OneConnection one;
    AVConn* conn = one.conn();
    // One video data event adds its bytes and counts one frame, so 1000 gives 1000 bytes and a
    // frame count of 1. Type 31 answers 0 and leaves these sums alone. Client events go to a ring
    // of their own.
    EXPECT_EQ(_avCalu(conn, STATISTICAL_DATA_TYPE_SERVER_VDATABYTE, 1000), 0) << "KUVE off";
    EXPECT_EQ(_avCalu(conn, STATISTICAL_DATA_TYPE_SERVER_VSENDBYTE, 700), 0);
    EXPECT_EQ(_avCalu(conn, 31, 5), 0);
    const StatisticalData& record = conn->avInfo.m_statisticalDataSlot.m_Data[0];
    EXPECT_EQ(record.uVDataByte, 1000U);
    EXPECT_EQ(record.usVFPS, 1);
    EXPECT_EQ(record.uVSendByte, 700U);
    EXPECT_EQ(_avCalu(conn, STATISTICAL_DATA_TYPE_CLIENT_VRECVBYTE, 9), 0);
    EXPECT_EQ(conn->avInfo.m_statisticalClientDataSlot.m_Data[0].uVRecvByte, 9U);
}

TEST(AvStatistics, KuveWeighsTheQueueOfTheConnectionsProtocol) {
    OneConnection server;
    AVConn* conn = server.conn();
    {
        const pelx::Lock lock(conn->avConnLock);
        ASSERT_EQ(__initAVConnAVInfo(conn), 0);
    }
    conn->avInfo.bResend = 1;
    conn->avInfo.m_bNewAVAPIProtocol = 1;
    // The limit is written in bytes: the 500000 queued below are 50 percent of it, which just
    // meets the ratio of 50 in the setting.
    conn->avUserConfig.m_nResendQueueSize = 1000000;
    ASSERT_EQ(avKUVESetting(server.index, 1, 3, 50, 5, 3, 50, AV_KUVE_LEVEL_QUALITY_HIGH), 0);
    const std::string half(500000, 'v');
    packet_t* queued = qova_packet_Alloc(half.data(), static_cast<uint32_t>(half.size()), nullptr, 0, 0);
    // The FIFO owns the packet from here on. With the new protocol flag set, this queue is the one
    // that is weighed.
    ASSERT_GT(qova_packet_FifoPut(conn->avInfo.m_pSBlockFIFOAVFrame, queued), 0U);

    EXPECT_EQ(_avCalu(conn, STATISTICAL_DATA_TYPE_SERVER_VDATABYTE, 1000), AV_KUVE_LEVEL_QUALITY_HIGH);
    // Each step of 1100 ms passes the end of one second. After the first step there is no earlier
    // closed second to judge, so the verdict comes after the next, and the level falls from high
    // to low.
    passTime(1100ms);
    EXPECT_EQ(_avCalu(conn, STATISTICAL_DATA_TYPE_SERVER_VDATABYTE, 1000), AV_KUVE_LEVEL_QUALITY_HIGH)
        << "no second closed before the one that ended";
    passTime(1100ms);
    EXPECT_EQ(_avCalu(conn, STATISTICAL_DATA_TYPE_SERVER_VDATABYTE, 1000), AV_ER_KUVE_CLEAN_BUFFER)
        << "half the queue is in use";
    EXPECT_EQ(avKUVECheck(server.index), AV_KUVE_LEVEL_QUALITY_LOW);
}

}  // namespace
