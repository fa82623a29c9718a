// What the library's own devices and clients never ask of the stand-in, or not in that order.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "Support/wire_peer.h"
#include "node.h"
#include "wire/device_messages.h"
#include "wire/knock_messages.h"
#include "wire/server_messages.h"
#include "world.h"

namespace {

constexpr uint16_t kUdpPort = 10240;

template <class Body>
Body withUid(Body body = {}) {
    std::memcpy(body.UID, lab::kUid, sizeof body.UID);
    return body;
}

template <class Body>
Body withKey(Body body, std::string_view key) {
    key.copy(body.Key, sizeof body.Key);
    return body;
}

lab::Packet registration(std::string_view key) {
    const DEVICE_REGISTER_INFO info{.LanAddr = lab::toAddress({"10.0.0.2", 77}), .NAT = NAT_SYMMETRIC};
    return lab::makePacket(MSG_DEVICE_REGISTER, pelx::kDeviceToServer,
                           lab::toBytes(withUid(DEVICE_REGISTER{.QDUNum = 1})) +
                               lab::toBytes(QovaDataUnit_s{QDU_DEVICE_REGISTER_INFO, 0, sizeof info}) +
                               lab::toBytes(withKey(info, key)));
}

lab::Packet p2pRequest(std::string_view key, uint32_t id = 1) {
    const P2P_REQUEST3 request{.LanAddr = {lab::toAddress({"10.0.0.3", 88})},
                               .ClientRandomID = id,
                               .ClientNAT = NAT_PORT_RESTRICTED};
    return lab::makePacket(MSG_P2P_REQUEST, pelx::kP2PRequestToServer, withUid(withKey(request, key)));
}

class StandIn : public testing::Test {
protected:
    test::TcpWirePeer connectDevice(uint16_t port) const {
        const lab::Visit visit(world.device);
        pelx::Descriptor tcp(socket(AF_INET, SOCK_STREAM, 0));
        const sockaddr_in to = lab::toAddress({server.address, port});
        lab::checked(connect(tcp.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), "connect");
        return {std::move(tcp), {server.address, port}};
    }

    lab::World world{{.deviceNat = lab::Nat::Open, .clientNat = lab::Nat::Open}};
    const lab::Endpoint server{world.servers.address(1), kUdpPort};
    test::WirePeer device{world.device};
    test::WirePeer client{world.client};
};

TEST_F(StandIn, IntroducesOnlyAClientThatHasTheKey) {
    device.send(server, registration(lab::kKey));
    device.expect(MSG_DEVICE_REGISTER_R);
    for (const char* key : {"", "58214763", "Key12346"}) {
        client.send(server, p2pRequest(key));
        EXPECT_EQ(client.expect(MSG_AUTHORIZATION_FAILED).as<AUTHORIZATION_FAILED>().Result, 2U) << key;
    }

    client.send(server, p2pRequest(lab::kKey, 2));
    const auto toDevice = device.expect(MSG_P2P_PUNCH_TO).as<PUNCH3_TO>();
    const auto toClient = client.expect(MSG_P2P_PUNCH_TO).as<PUNCH3_TO>();
    EXPECT_EQ(toDevice.ClientRandomID, 2U);
    EXPECT_EQ(lab::toEndpoint(toDevice.WanAddr), client.endpoint());
    EXPECT_EQ(lab::toEndpoint(toClient.WanAddr), device.endpoint());
    EXPECT_EQ(lab::toEndpoint(toDevice.LanAddr[0]).port, 88);
    EXPECT_EQ(lab::toEndpoint(toClient.LanAddr[0]).port, 77);
    EXPECT_EQ(toDevice.ClientNAT, uint32_t{NAT_PORT_RESTRICTED});
    EXPECT_EQ(toClient.DeviceNAT, uint32_t{NAT_SYMMETRIC});
}

TEST_F(StandIn, AsksAnUnknownDeviceToRegisterAndThenEchoesItsTimestamp) {
    const lab::Packet alive = lab::makePacket(MSG_DEVICE_REGISTER_ALIVE, pelx::kDeviceToServer,
                                              withUid(DEVICE_REGISTER_ALIVE{.Timestamp = 1234}));
    device.send(server, alive);
    device.expect(MSG_NOTIFY_DEVICE_REGISTER);
    device.send(server, registration(""));
    device.send(server, alive);
    EXPECT_EQ(device.expect(MSG_DEVICE_REGISTER_ALIVE_R).as<DEVICE_REGISTER_ALIVE_R>().Timestamp, 1234U);
}

TEST_F(StandIn, ServesADeviceOnEachTcpPortUntilItsStreamBreaks) {
    for (const uint16_t port : {80, 443, 21047, 8080, 8000}) {
        SCOPED_TRACE(port);
        test::TcpWirePeer stream = connectDevice(port);
        const std::string wire = registration(lab::kKey).encode();
        stream.sendBytes(wire + wire.substr(0, 20));
        stream.expect(MSG_DEVICE_REGISTER_R);
        stream.sendBytes(wire.substr(20));
        stream.expect(MSG_DEVICE_REGISTER_R);
        client.send(server, p2pRequest(lab::kKey));
        stream.expect(MSG_P2P_PUNCH_TO);

        stream.sendBytes(std::string(pelx::kMaxPacketBytes, 'x'));
        ASSERT_TRUE(stream.waitForClose());
        client.send(server, p2pRequest(lab::kKey));
        client.expect(MSG_DEVICE_NOT_LOGIN);
    }
}

}  // namespace
