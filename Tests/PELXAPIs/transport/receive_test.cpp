#include "transport/receive.h"

#include <gtest/gtest.h>

#include "Support/log_capture.h"
#include "Support/wired_session.h"
#include "core/running.h"
#include "wire/knock_messages.h"

namespace {

using test::connectTo;
using test::StartedCore;
using test::WiredSession;

std::string withLength(lab::Packet packet, size_t length) {
    packet.header.Length = static_cast<uint16_t>(length);
    return packet.encode();
}

TEST(UdpReceive, DropsEveryShortOversizedOrInconsistentPacketAndChangesNothing) {
    const test::LogCapture log;
    const StartedCore core;
    const WiredSession session(core);
    const lab::Packet longest = session.data(std::string(PELX_MAX_PACKET_SIZE, 'x'));
    const lab::Packet close = session.close();
    lab::Packet wrongMagic = close;
    ++wrongMagic.header.MagicWord;
    lab::Packet unknown = close;
    unknown.header.Type = MSG_P2P_CLOSE_D2C + 1;
    lab::Packet beyondAllTypes = close;
    beyondAllTypes.header.Type = UINT16_MAX;

    std::vector<std::pair<std::string, std::string>> cases = {
        {wrongMagic.encode(), "wrong magic word"},
        {close.encode() + "x", "invalid PELX packet length[8], msgSize[25]"},
        {close.encode() + close.encode(), "invalid PELX packet length[8], msgSize[48]"},
        {withLength(close, UINT16_MAX), "invalid PELX packet length[65535]"},
        {withLength(session.data(std::string(PELX_MAX_PACKET_SIZE + 1, 'x')), 1401),
         "length[1401], msgSize[1417]"},
        {longest.encode() + std::string(3000, 'x'), "invalid PELX packet length[1400]"},
        {unknown.encode(),
         "Receive unknow message from 127.0.0.1:" + std::to_string(session.peer.endpoint().port)},
        {beyondAllTypes.encode(), "type=65535"},
    };
    for (size_t size = 1; size < close.encode().size(); ++size) {
        cases.emplace_back(close.encode().substr(0, size), size < sizeof(PELX_HEADER)
                                                               ? "size smaller than header"
                                                               : "invalid PELX packet length[8]");
    }

    for (const auto& [datagram, complaint] : cases) {
        SCOPED_TRACE(complaint + ", " + std::to_string(datagram.size()) + " bytes");
        const int before = log.count(complaint);
        // A good packet from the same sender shows when the bad one has been dealt with.
        session.peer.socket().send(session.library, datagram);
        session.send(session.data("good"));
        ASSERT_EQ(session.read(), "good");
        EXPECT_EQ(log.count(complaint), before + 1);
    }
    session.send(longest);
    EXPECT_EQ(session.read(), longest.payload());
}

TEST(UdpReceive, DropsPacketsWhileTheCoreIsNotRunning) {
    const StartedCore core;
    const WiredSession session(core);
    std::string close = session.close().encode();
    const auto deliver = [&] {
        P2PConnectionRecvCallback(gP2PConn, "127.0.0.1", session.peer.address().port, close.data(),
                                  static_cast<int32_t>(close.size()), nullptr);
    };

    gbFlagInitialized = CORE_STOPPING;
    deliver();
    gbFlagInitialized = CORE_RUNNING;
    EXPECT_EQ(PELX_Check_Session_Status(session.sid), PELX_ER_NoERROR);
    deliver();
    EXPECT_EQ(PELX_Check_Session_Status(session.sid), PELX_ER_SESSION_CLOSE_BY_REMOTE);
}

/// A relayed session whose packets the test writes into a TCP connection that the library opened.
class TcpReceive : public testing::Test {
protected:
    std::string packet(std::string_view payload) const { return session.data(payload).encode(); }

    /// Returns once the library has read the bytes, so that the next ones come in a read of their own.
    void feed(std::string_view bytes) {
        const int before = log.count(kEachRead);
        relay.sendBytes(bytes);
        ASSERT_TRUE(test::eventually([&] { return log.count(kEachRead) > before; }));
    }

    /// Nothing else is queued, if a packet that is sent now is the next to be read.
    void expectOnly(const std::vector<std::string>& payloads) {
        for (const std::string& payload : payloads) ASSERT_EQ(session.read(), payload);
        relay.sendBytes(packet("end"));
        ASSERT_EQ(session.read(), "end");
    }

    void SetUp() override { PELX_Set_Log_Attr({nullptr, LEVEL_VERBOSE, 0, 0}); }
    void TearDown() override { PELX_Set_Log_Attr({nullptr, LEVEL_DEBUG, 0, 0}); }

    static constexpr std::string_view kEachRead = "P2PTCPConnectionRecvCallback is called";

    const test::LogCapture log;
    const StartedCore core;
    const WiredSession session{core, {.path = pelx::kPathTcpRelay}};
    const test::TcpWireServer server;
    const pelx::ConnectionRef connection = connectTo(server.endpoint());
    test::TcpWirePeer relay = server.accept();
};

TEST_F(TcpReceive, AStreamWithGarbageCutAtEveryByteYieldsEachPacketOnce) {
    const std::vector<std::string> payloads = {"one", std::string(60, 'p'), "three"};
    lab::Packet partlyScrambled = session.data(payloads[1]);
    partlyScrambled.header.Flag2 |= pelx::kFlag2PartlyScrambled;
    const std::string stream =
        "abc" + packet(payloads[0]) + partlyScrambled.encode() + std::string(20, '?') + packet(payloads[2]);

    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        feed(stream.substr(0, cut));
        relay.sendBytes(stream.substr(cut));
        ASSERT_NO_FATAL_FAILURE(expectOnly(payloads));
    }
    EXPECT_EQ(log.count("is not right, shift"), 23 * (stream.size() - 1));

    for (const char byte : stream) feed({&byte, 1});
    expectOnly(payloads);
}

TEST_F(TcpReceive, ALengthAboveTheLimitLosesNoPacketBehindIt) {
    const std::string tooLong = withLength(session.data("lost"), pelx::kMaxBodyBytes + 1);
    relay.sendBytes(packet("before") + tooLong + packet("behind") + tooLong.substr(0, sizeof(PELX_HEADER)) +
                    packet("last"));
    expectOnly({"before", "behind", "last"});
    EXPECT_EQ(log.count("invalid PELX packet length[1401]"), 2);
}

TEST_F(TcpReceive, ABurstOfPacketsOfAllSizesArrivesWholeAndInOrder) {
    std::vector<std::string> payloads;
    std::string stream;
    for (int size = PELX_MAX_PACKET_SIZE; size > 0; size -= 7) {
        payloads.emplace_back(size, static_cast<char>(size));
        stream += packet(payloads.back());
    }
    relay.sendBytes(stream);
    expectOnly(payloads);
}

TEST_F(TcpReceive, APeersPacketsOnTheStreamLeaveTheSessionOnItsRelay) {
    const ClientRandomID& id = session.wiring.id;
    const P2P_KNOCK_DEVICE2 knock{.ClientRandomID = id.nRandomID, .PartialMACAddr = id.nPartialMACAddr};
    for (const MessageType type : {MSG_P2P_KNOCK, MSG_P2P_KNOCK_R, MSG_P2P_KNOCK_RR}) {
        relay.sendBytes(lab::makePacket(type, pelx::kPeerToPeer, lab::toBytes(knock)).encode());
    }
    relay.sendBytes(lab::makeData(MSG_P2P_PACKET_D2C, pelx::kDeviceToClient, id, "direct").encode());
    ASSERT_EQ(session.read(), "direct");
    EXPECT_FALSE(relay.receive(std::chrono::milliseconds(0)).has_value());

    st_SInfoEx info{.size = sizeof info};
    ASSERT_EQ(PELX_Session_Check_Ex(session.sid, &info), 0);
    EXPECT_EQ(info.Mode, CONN_MODE_RLY_MODE);
    EXPECT_EQ(info.RelayType, PELX_RELAY_TCP);
}

TEST_F(TcpReceive, AShortBodyNeverReadsAsThePreviousOne) {
    lab::Packet bodiless = session.close();
    bodiless.body.clear();
    relay.sendBytes(session.alive().encode() + withLength(bodiless, 0));
    expectOnly({});
}

TEST_F(TcpReceive, APeersTrafficOnTheStreamEndsNoHandshake) {
    const ClientRandomID id{0x5EED, 3, RANDOM_ID_64_BYTES};
    const int32_t sid = PELX_Get_SessionID();
    {
        const pelx::ControlLock lock;
        gSessionInfo[sid].sClientRandomID = id;
    }
    relay.sendBytes(lab::makeData(MSG_P2P_PACKET_D2C, pelx::kDeviceToClient, id, "early").encode() +
                    lab::makeSignal(MSG_P2P_ALIVE_D2C, pelx::kDeviceToClient, id).encode());
    expectOnly({});
    EXPECT_EQ(PELX_Session_Write(sid, "x", 1, 0), PELX_ER_INVALID_SID);
}

}  // namespace
