#include "transport/send.h"

#include <gtest/gtest.h>

#include "Support/log_capture.h"
#include "Support/wire_peer.h"
#include "TConnectionManager.h"
#include "wire/scrambler.h"

using namespace std::string_literals;

namespace {

class Sending : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(TConnManager_create(&manager_), 0); }
    void TearDown() override { TObject_decRef(manager_); }

    pelx::ConnectionRef open(connType_t type, connMode_t mode, const char* host, uint16_t port) {
        pelx::ConnectionRef connection;
        EXPECT_EQ(pelx::conn::create(manager_, type, mode, connection), 0);
        EXPECT_EQ(pelx::conn::setup(connection, host, port), 0);
        EXPECT_TRUE(
            test::eventually([&] { return pelx::conn::status(connection) == CONN_STATUS_CONNECTED; }));
        return connection;
    }

    pelx::ConnectionRef openUdp() { return open(CONN_TYPE_UDP, CONN_MODE_SERVER, nullptr, 0); }

    static std::string plainPacket(const std::string& body, uint8_t flag2 = 0) {
        PELX_HEADER header = pelx::makeHeader(MSG_P2P_PACKET_C2D, pelx::kClientToDevice);
        header.Flag2 = flag2;
        header.Length = body.size();
        return lab::toBytes(header) + body;
    }

    int32_t sendToPeer(TConnection* connection, std::string& packet, const char* ip = "127.0.0.1") {
        return pelx_SendMessage(connection, packet.data(), packet.size(), ip, peer_.address().port, 0, false);
    }

    test::WirePeer peer_;
    TConnectionManager* manager_ = nullptr;
};

TEST_F(Sending, TheHeaderGoesOutByteForByteAndOffersPartialScrambling) {
    std::string packet = plainPacket("abc");
    ASSERT_EQ(sendToPeer(openUdp(), packet), 19);

    std::string wire = peer_.socket().receive().value().bytes;
    ReverseTransCode(wire.data(), wire.data(), wire.size());
    EXPECT_EQ(wire, "\x04\x02\x1D\x02\x03\0\0\0\x07\x04\x21\0\0\0\0\0"s + "abc");
    EXPECT_EQ(packet, wire);
}

TEST_F(Sending, BothFormsOfScramblingArriveAtEveryTailLength) {
    const pelx::ConnectionRef udp = openUdp();
    for (const bool partly : {false, true}) {
        for (size_t size = 0; size <= 80; ++size) {
            const std::string body(size, 'x');
            std::string packet = plainPacket(body, partly ? pelx::kFlag2PartlyScrambled : 0);
            ASSERT_EQ(sendToPeer(udp, packet), std::ssize(packet));

            const std::string wire = peer_.socket().receive().value().bytes;
            ASSERT_EQ(lab::decodePacket(wire).value().body, body) << partly;
            if (size > 48) {
                ASSERT_EQ(wire.substr(64) == body.substr(48), partly) << size;
            }
        }
    }
}

TEST_F(Sending, WhatCannotBeSentCountsAsNoBytes) {
    const test::LogCapture log;
    const pelx::ConnectionRef udp = openUdp();
    std::string good = plainPacket("good"), cut = good.substr(0, 15),
                huge = plainPacket(std::string(1485, 'x'));
    EXPECT_EQ(sendToPeer(nullptr, good), 0);
    EXPECT_EQ(sendToPeer(udp, cut), 0);
    EXPECT_EQ(sendToPeer(udp, huge), 0);
    for (const char* ip : {"nowhere", "192.0.2.1"}) EXPECT_EQ(sendToPeer(udp, good, ip), 0) << ip;
    // No socket of ours reaches it, this time or ever.
    EXPECT_EQ(sendToPeer(udp, good, "::1"), -TERROR_EAFNOSUPPORT);
    EXPECT_TRUE(log.contains("code received at line"));

    std::string last = plainPacket("last");
    ASSERT_GT(sendToPeer(udp, last), 0);
    EXPECT_EQ(lab::decodePacket(peer_.socket().receive().value().bytes).value().body, "last");
}

TEST_F(Sending, TcpNeedsNoAddress) {
    const test::TcpWireServer server;
    const pelx::ConnectionRef tcp = open(CONN_TYPE_TCP, CONN_MODE_CLIENT, "127.0.0.1", server.address().port);
    test::TcpWirePeer accepted = server.accept();
    for (const char* body : {"first", "second"}) {
        std::string packet = plainPacket(body);
        EXPECT_EQ(pelx_SendMessage(tcp, packet.data(), packet.size(), "", 0, 0, true), std::ssize(packet));
    }
    EXPECT_EQ(accepted.expect(MSG_P2P_PACKET_C2D).body, "first");
    EXPECT_EQ(accepted.expect(MSG_P2P_PACKET_C2D).body, "second");
    pelx::conn::destroy(manager_, tcp);
    EXPECT_TRUE(accepted.waitForClose());
}

TEST_F(Sending, ABroadcastReachesEveryNetworkButPointToPointLinks) {
    const lab::Host host = lab::Host::create();
    host.shell(
        "ip link add eth0 type veth peer name eth1 && ip link set eth0 up && ip link set eth1 up && "
        "ip address add 192.168.2.20/25 dev eth0 && ip address add 192.168.1.20/24 dev eth0 && "
        "ip address add 10.1.0.20/16 dev eth0 && ip address add 192.168.3.21/30 dev eth0 && "
        "ip address add 192.168.4.20/32 dev eth0");
    const lab::Visit visit(host);
    test::WirePeer half({"192.168.2.127", 32761}), usual({"192.168.1.255", 32761}),
        large({"10.1.255.255", 32761}), smallest({"192.168.3.23", 32761}), link({"192.168.4.20", 32761});

    const pelx::ConnectionRef udp = openUdp();
    std::string packet = plainPacket("anybody");
    Broadcast_Message_By_Netmask(udp, packet.data(), packet.size(), 32761, 0);
    for (test::WirePeer* network : {&half, &usual, &large, &smallest}) {
        EXPECT_EQ(network->expect(MSG_P2P_PACKET_C2D).body, "anybody") << network->endpoint().address;
    }
    // Sent after the broadcast, so it comes first only if the broadcast left the link alone.
    std::string marker = plainPacket("after");
    ASSERT_GT(pelx_SendMessage(udp, marker.data(), marker.size(), "192.168.4.20", htons(32761), 0, false), 0);
    EXPECT_EQ(link.expect(MSG_P2P_PACKET_C2D).body, "after");
}

}  // namespace
