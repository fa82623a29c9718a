#include <gmock/gmock.h>

#include <future>

#include "Support/wired_session.h"
#include "session/read_queue.h"

namespace {

using namespace pelx;
using namespace std::chrono_literals;
using test::eventually;
using test::WiredSession;
using testing::ElementsAre;

class Channels : public testing::Test {
protected:
    /// Returns once everything sent before was handled, and fails if any of it reached channel 0.
    void expectNothingQueued() const {
        session.send(session.data("marker"));
        EXPECT_EQ(session.read(), "marker");
    }

    st_SInfoEx info() const {
        st_SInfoEx record{.size = sizeof record};
        EXPECT_EQ(PELX_Session_Check_Ex(sid, &record), 0);
        return record;
    }

    test::StartedCore core;
    WiredSession session{core};
    const int32_t sid = session.sid;
    char buffer[PELX_MAX_PACKET_SIZE + 1]{};
};

TEST_F(Channels, TheHeaderOfADatagramIsExactToTheByte) {
    ASSERT_EQ(PELX_Session_Channel_ON(sid, 7), 0);
    ASSERT_EQ(session.write("first", 7), 5);
    ASSERT_EQ(PELX_Set_Partial_Encryption(sid, 9), 0);
    ASSERT_EQ(PELX_Session_Write_DTLS(sid, "ab", 2, 7), 2);

    EXPECT_EQ(session.peer.expect(MSG_P2P_PACKET_C2D).header.Flag2, 0x0A);
    const lab::Packet packet = session.peer.expect(MSG_P2P_PACKET_C2D);
    const std::string bytes = lab::toBytes(packet.header) + packet.body;
    EXPECT_THAT(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                testing::ElementsAreArray<int>({0x04, 0x02, 29,   0x0B, 14,   0,    1,    0,    0x07, 0x04,
                                                0x21, 0,    0x44, 0x33, 7,    1,    12,   0,    0,    0,
                                                0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 'a',  'b'}));
}

TEST_F(Channels, DatagramsOfEverySizeCrossBothWaysInBothScramblings) {
    std::vector<size_t> sizes{PELX_MAX_PACKET_SIZE};
    for (size_t size = 1; size <= 56; ++size) sizes.push_back(size);
    ASSERT_EQ(PELX_Session_Channel_ON(sid, 31), 0);

    for (const uint8_t partial : {0, 1}) {
        ASSERT_EQ(PELX_Set_Partial_Encryption(sid, partial), 0);
        for (const uint8_t channel : {0, 31}) {
            for (const size_t size : sizes) {
                std::string payload(size, 0);
                for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(size + 7 * i);

                ASSERT_EQ(session.write(payload, channel), static_cast<int32_t>(size));
                EXPECT_EQ(session.peer.expect(MSG_P2P_PACKET_C2D).payload(), payload);

                lab::Packet answer = session.data(payload, channel);
                answer.header.Flag2 |= partial;
                session.send(answer);
                ASSERT_EQ(session.read(channel), payload);
            }
        }
    }
}

TEST_F(Channels, AreSwitchedOnAndOffAndHandedOutLowestFirst) {
    for (int32_t id = 1; id < PELX_MAX_CHANNELS; ++id) EXPECT_EQ(PELX_Session_Get_Free_Channel(sid), id);
    EXPECT_EQ(PELX_Session_Get_Free_Channel(sid), PELX_ER_NO_FREE_CHANNEL);

    EXPECT_EQ(PELX_Session_Channel_OFF(sid, 0), 0);
    EXPECT_EQ(PELX_Session_Channel_OFF(sid, 5), 0);
    EXPECT_EQ(PELX_Session_Channel_Check_ON_OFF(sid, 0), 1);
    EXPECT_EQ(PELX_Session_Channel_Check_ON_OFF(sid, 5), 0);
    EXPECT_EQ(PELX_Session_Get_Free_Channel(sid), 5);
}

TEST_F(Channels, AChannelThatIsOffDropsNewDatagramsAndKeepsOldOnes) {
    ASSERT_EQ(PELX_Session_Channel_ON(sid, 1), 0);
    session.send(session.data("kept", 1));
    ASSERT_EQ(PELX_Session_Has_Data(sid, 1, 20'000), 1);
    ASSERT_EQ(PELX_Session_Channel_OFF(sid, 1), 0);
    session.send(session.data("dropped", 1));
    expectNothingQueued();

    EXPECT_EQ(session.read(1), "error -26");
    ASSERT_EQ(PELX_Session_Channel_ON(sid, 1), 0);
    EXPECT_EQ(session.read(1), "kept");
    EXPECT_EQ(PELX_Session_Has_Data(sid, 1, 0), 0);
}

TEST_F(Channels, WrongArgumentsAreRefused) {
    EXPECT_EQ(PELX_Session_Write(sid, buffer, PELX_MAX_PACKET_SIZE + 1, 0), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Session_Write(sid, buffer, -1, 0), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Session_Write(sid, nullptr, 1, 0), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Session_Write(sid, nullptr, 0, 0), 0);
    EXPECT_EQ(PELX_Session_Read(sid, buffer, -1, 0, 0), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Session_Read(sid, nullptr, 1, 0, 0), PELX_ER_INVALID_ARG);

    for (const uint8_t channel : {1, 32, 255}) {
        EXPECT_EQ(session.write("x", channel), PELX_ER_CH_NOT_ON);
        EXPECT_EQ(PELX_Session_Read(sid, buffer, 1, 0, channel), PELX_ER_CH_NOT_ON);
        EXPECT_EQ(PELX_Session_Has_Data(sid, channel, 0), 0);
    }
    EXPECT_EQ(PELX_Session_Channel_ON(sid, 32), PELX_ER_CH_NOT_ON);
    EXPECT_EQ(PELX_Session_Channel_OFF(sid, 32), PELX_ER_CH_NOT_ON);
    EXPECT_EQ(PELX_Session_Channel_Check_ON_OFF(sid, 32), PELX_ER_INVALID_ARG);

    const int32_t connecting = PELX_Get_SessionID();
    for (const int32_t wrong : {-1, connecting, connecting + 1, gSessionNum.load(), INT32_MAX}) {
        EXPECT_EQ(PELX_Check_Session_Status(wrong), PELX_ER_INVALID_SID);
        EXPECT_EQ(PELX_Session_Write(wrong, buffer, 1, 0), PELX_ER_INVALID_SID);
        EXPECT_EQ(PELX_Session_Read(wrong, buffer, 1, 0, 0), PELX_ER_INVALID_SID);
        EXPECT_EQ(PELX_Session_Channel_ON(wrong, 1), PELX_ER_INVALID_SID);
        EXPECT_EQ(PELX_Session_Has_Data(wrong, 0, 0), 0);
        EXPECT_EQ(RT(wrong, kCallerTag), 0U);
        EXPECT_EQ(AT(wrong, kCallerTag), 0);
    }

    ASSERT_EQ(PELX_DeInitialize(), 0);
    EXPECT_EQ(session.write("x"), PELX_ER_NOT_INITIALIZED);
    EXPECT_EQ(session.read(), "error -12");
    EXPECT_EQ(PELX_Session_Channel_ON(sid, 1), PELX_ER_NOT_INITIALIZED);
}

TEST_F(Channels, ASessionSaysWhatItsPeerOrItsPathCannotDo) {
    {
        const Lock lock(gSessionLock);
        gSessionInfo[sid].bPartialEncryptionCapability = false;
    }
    EXPECT_EQ(PELX_Set_Partial_Encryption(sid, 1), PELX_ER_NO_PARTIAL_ENCRYPTION);

    ASSERT_EQ(ReopenP2PSocket(0), 0);
    EXPECT_EQ(session.write("x"), PELX_ER_NO_PATH);
    EXPECT_EQ(info().Mode, PELX_MODE_NO_PATH);
}

// An IPv6 peer, as servers behind NAT64 report them, is never reached: the writer must not take the
// silence that follows for the peer's.
TEST_F(Channels, AWriteToAnIPv6PeerIsRefusedAndNotCountedAsSent) {
    pelx_ip_addr ipv6{.ip_ver = pelx_ip_addr::kIPv6, .port = htons(9)};
    ASSERT_EQ(pelx_netaddr_put_content("2001:db8::1", htons(9), &ipv6), 0);
    ASSERT_EQ(ipv6.ip_ver, pelx_ip_addr::kIPv6);
    const WiredSession toIpv6(core, {.id = {7, 7, RANDOM_ID_64_BYTES}, .peer = ipv6});
    EXPECT_EQ(toIpv6.write("lost"), PELX_ER_NOT_SUPPORT);
    EXPECT_EQ(session.write("sent"), 4);
}

TEST_F(Channels, AReadTellsNumberLossAndTypeAndCutsWhatDoesNotFit) {
    struct Case {
        uint16_t number;
        int8_t lost;
    };
    for (const Case& next : {Case{0, 0}, {1, 0}, {3, 1}, {65535, 1}, {0, 0}}) {
        lab::Packet packet = session.data("too long", 0, next.number);
        packet.header.Reserved = 0xFC | PELX_DTLS_DATA;
        session.send(packet);

        Case got{};
        PELXDataType type{};
        ASSERT_EQ(PELX_Session_Read_Check_Lost_Data_And_Datatype(sid, buffer, 3, 20'000, &got.number,
                                                                 &got.lost, 0, &type),
                  3);
        EXPECT_STREQ(buffer, "too");
        EXPECT_EQ(got.number, next.number);
        EXPECT_EQ(got.lost, next.lost) << next.number;
        EXPECT_EQ(type, PELX_DTLS_DATA);
    }
}

// However long nobody reads a channel, its peer cannot make it hold more than the bound.
TEST_F(Channels, AnUnreadChannelKeepsItsOldestAndTellsOfTheDroppedNewest) {
    ASSERT_EQ(PELX_Session_Channel_ON(sid, 1), 0);
    constexpr uint32_t kBeyond = 10;
    constexpr uint32_t kStep = 64;  // what the socket's receive buffer surely holds
    uint32_t sent = 0;
    while (sent < kReadQueueDatagrams + kBeyond) {
        for (const uint32_t end = sent + kStep; sent < end; ++sent)
            session.send(session.data("datagram", 0, static_cast<uint16_t>(sent)));
        const uint32_t queued = std::min(sent, kReadQueueDatagrams);
        ASSERT_TRUE(eventually([&] { return info().RX_Packetcount >= queued; })) << sent;
    }
    session.send(session.data("marker", 1));
    ASSERT_EQ(session.read(1), "marker");
    EXPECT_EQ(info().RX_Packetcount, kReadQueueDatagrams + 1);

    uint32_t read = 0;
    uint16_t number = 0;
    int8_t lost = 0;
    while (PELX_Session_Read_Check_Lost(sid, buffer, sizeof buffer, 0, &number, &lost, 0) > 0) {
        ASSERT_EQ(std::pair(number, lost), std::pair(static_cast<uint16_t>(read), int8_t{0}));
        ++read;
    }
    EXPECT_EQ(read, kReadQueueDatagrams);

    session.send(session.data("next", 0, static_cast<uint16_t>(sent)));
    ASSERT_EQ(PELX_Session_Read_Check_Lost(sid, buffer, sizeof buffer, 20'000, &number, &lost, 0), 4);
    EXPECT_EQ(std::pair(number, lost), std::pair(static_cast<uint16_t>(sent), int8_t{1}));
}

TEST_F(Channels, AReadOfAnEmptyQueueWaitsOutItsTime) {
    EXPECT_EQ(PELX_Session_Read(sid, buffer, 1, 0, 0), 0);
    EXPECT_EQ(PELX_Session_Read(sid, buffer, 1, 5, 0), PELX_ER_TIMEOUT);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PELX_Session_Read(sid, buffer, 1, 50, 0), PELX_ER_TIMEOUT);
    EXPECT_EQ(PELX_Session_Has_Data(sid, 0, 50), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(Channels, SeveralReadersOfOneChannelEachGetADatagram) {
    for (int round = 0; round < 50; ++round) {
        const auto read = [&] {
            return PELX_Session_Read(sid, std::array<char, 1>().data(), 1, UINT32_MAX, 0);
        };
        std::future<int32_t> readers[] = {std::async(std::launch::async, read),
                                          std::async(std::launch::async, read),
                                          std::async(std::launch::async, read)};
        for (size_t i = 0; i < std::size(readers); ++i) session.send(session.data("x"));
        for (auto& reader : readers) ASSERT_EQ(reader.get(), 1);
    }
}

TEST_F(Channels, InconsistentPacketsAreDroppedAndDoNotMoveTheSession) {
    const auto withPrefixLength = [&](uint32_t length) {
        lab::Packet packet = session.data("data");
        packet.body.replace(0, sizeof length, lab::toBytes(length));
        return packet;
    };
    const auto cutTo = [](lab::Packet packet, uint16_t length) {
        packet.body.resize(length);
        packet.header.Length = length;
        return packet;
    };
    lab::Packet reliable = session.data("data");
    reliable.header.Flag2 |= kFlag2Reliable;
    lab::Packet otherMac = session.data("data");
    otherMac.body[8] ^= 1;

    const test::WirePeer stranger;
    for (const lab::Packet& packet :
         {withPrefixLength(0), withPrefixLength(11), withPrefixLength(17), withPrefixLength(UINT32_MAX),
          cutTo(session.data("data"), 11), cutTo(session.data("data"), 0), cutTo(session.alive(), 7),
          cutTo(session.close(), 7), session.data("data", 32), reliable, otherMac}) {
        stranger.send(session.library, packet);
    }

    // A relayed datagram shows that the others were handled, without moving the session back.
    stranger.send(session.library,
                  lab::makeData(MSG_RLY_PACKET_S2C, kDeviceToClient, session.wiring.id, "end"));
    EXPECT_EQ(session.read(), "end");
    EXPECT_EQ(info().RX_Packetcount, 1U);
    EXPECT_EQ(info().RemotePort, session.peer.endpoint().port);

    session.send(session.data(""));
    session.send(withPrefixLength(14));
    EXPECT_EQ(session.read(), "ta");
}

TEST_F(Channels, ASessionFollowsAPeerWhoseAddressChanged) {
    test::WirePeer moved;
    moved.send(session.library, session.data("from here"));
    ASSERT_EQ(session.read(), "from here");
    ASSERT_EQ(session.write("to there"), 8);
    EXPECT_EQ(moved.expect(MSG_P2P_PACKET_C2D).payload(), "to there");
}

TEST_F(Channels, TheRecordCountsOpenChannelsAndStaysWithinItsSize) {
    {
        const Lock lock(gSessionLock);
        copyText(gSessionInfo[sid].UID, "ABCDEFGHIJ0123456789");
        gSessionInfo[sid].remoteWAN = lab::toAddress({"198.51.100.7", 4242});
    }
    ASSERT_EQ(PELX_Session_Channel_ON(sid, 1), 0);
    for (const uint8_t channel : {0, 0, 1}) session.write("x", channel);
    EXPECT_EQ(info().TX_Packetcount, 3U);
    ASSERT_EQ(PELX_Session_Channel_OFF(sid, 1), 0);
    EXPECT_STREQ(info().RemoteWANIP, "198.51.100.7");
    EXPECT_EQ(info().RemoteWANPort, 4242);

    st_SInfo old{};
    ASSERT_EQ(PELX_Session_Check(sid, &old), 0);
    EXPECT_EQ(old.TX_Packetcount, 2U);
    EXPECT_STREQ(old.UID, "ABCDEFGHIJ0123456789");
    EXPECT_STREQ(old.RemoteIP, "127.0.0.1");
    EXPECT_EQ(PELX_Session_Check(sid + 1, &old), PELX_ER_INVALID_SID);
    EXPECT_EQ(old.Mode, PELX_MODE_NO_PATH);
    EXPECT_STREQ(old.UID, "");

    st_SInfoEx record{.size = 92, .PID = 1, .GID = 77};
    ASSERT_EQ(PELX_Session_Check_Ex(sid, &record), 0);
    EXPECT_THAT((std::vector<uint32_t>{record.size, record.PID, record.GID, record.NetState}),
                ElementsAre(92, 0, 77, 0));
    record.size = 100;
    EXPECT_EQ(PELX_Session_Check_Ex(sid, &record), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Session_Check(sid, nullptr), PELX_ER_INVALID_ARG);
}

TEST_F(Channels, TheResponseTimeIsPaddedAndCapped) {
    for (const auto& [measured, reported] : {std::pair{2U, 10U}, {3U, 13U}, {1000U, 1010U}, {1001U, 500U}}) {
        const Lock lock(gSessionLock);
        gSessionInfo[sid].ResponseTimeAck = kResponseTimed;
        gSessionInfo[sid].ResponseTime = measured;
        EXPECT_EQ(RT(sid, kCallerTag), reported);
    }
    EXPECT_EQ(RT(sid, 0), 99999U);
}

TEST_F(Channels, AReceiveCallbackTakesTheDataThenHearsOfThePauseAndTheEnd) {
    static std::mutex mutex;
    static std::vector<std::string> calls;
    calls.clear();
    const pelxRcvFn record = [](int32_t, uint8_t channel, char* data, int32_t size, int32_t status) {
        const std::lock_guard lock(mutex);
        calls.push_back(std::to_string(channel) + " " + (data != nullptr ? std::string(data, size) : "-") +
                        " " + std::to_string(status));
    };
    const auto callsReach = [](size_t count) {
        return eventually([&] {
            const std::lock_guard lock(mutex);
            return calls.size() >= count;
        });
    };
    PELX_Session_Set_Channel_RcvCb(sid, 3, record, kCallerTag);
    PELX_Session_Set_Channel_RcvIdleCb(sid, 3, record, kCallerTag);
    PELX_Session_Set_Channel_RcvIdleCb(sid, 4, record, kCallerTag);

    session.send(session.data("burst", 3));
    ASSERT_TRUE(callsReach(2));
    session.send(session.close());
    ASSERT_TRUE(callsReach(3));
    EXPECT_THAT(calls, ElementsAre("3 burst 0", "3 - 0", "3 - -22"));
    EXPECT_EQ(PELX_Session_Has_Data(sid, 3, 0), 0);
}

}  // namespace
