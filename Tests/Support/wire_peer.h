// A peer or server played by hand, over UDP or TCP:
//
//     test::WirePeer device;
//     device.send(client, lab::makePacket(MSG_P2P_KNOCK, pelx::kPeerToPeer, knock));
//     EXPECT_EQ(device.expect(MSG_P2P_KNOCK_R).as<P2P_KNOCK2>().ClientRandomID, 7U);
#pragma once

#include <vector>

#include "Support/waiting.h"
#include "packet.h"
#include "wire/address.h"

namespace test {

inline pelx_ip_addr addressOf(const lab::Endpoint& endpoint) {
    return pelx::addressOf(lab::toAddress(endpoint));
}

/// What both kinds of peer do with the packets that reach them.
class PacketReceiver {
public:
    using Patience = std::chrono::milliseconds;

    virtual ~PacketReceiver() = default;

    /// The next packet. A datagram that is no packet is passed over.
    virtual std::optional<lab::Packet> receive(Patience patience = kPatience) = 0;

    /// The next packet of this type; those before it are dropped.
    std::optional<lab::Packet> waitFor(MessageType type, Patience patience = kPatience);

    /// The same, but when none comes it throws, which fails the test.
    lab::Packet expect(MessageType type);

    /// The packets of this type that have already arrived; the others are dropped.
    std::vector<lab::Packet> drain(MessageType type);
};

class WirePeer : public PacketReceiver {
public:
    /// With the address "0.0.0.0" it hears broadcasts too.
    explicit WirePeer(const lab::Endpoint& local = {"127.0.0.1", 0}) : socket_(local), ip_(local.address) {}
    explicit WirePeer(const lab::Host& host, uint16_t port = 0)
        : socket_(host, {"0.0.0.0", port}), ip_(host.address()) {}

    lab::Endpoint endpoint() const { return {ip_, socket_.port()}; }
    pelx_ip_addr address() const { return addressOf(endpoint()); }

    /// For bytes that are no packet.
    const lab::UdpSocket& socket() const { return socket_; }

    void send(const lab::Endpoint& to, const lab::Packet& packet) const { socket_.send(to, packet.encode()); }
    std::optional<lab::Packet> receive(Patience patience = kPatience) override;

private:
    lab::UdpSocket socket_;
    std::string ip_;
};

/// The server's end of one TCP connection, which ends with this object.
class TcpWirePeer : public PacketReceiver {
public:
    TcpWirePeer(pelx::Descriptor socket, lab::Endpoint remote)
        : socket_(std::move(socket)), remote_(std::move(remote)) {}

    void send(const lab::Packet& packet) const { sendBytes(packet.encode()); }

    /// Sent at once, in a segment of their own.
    void sendBytes(std::string_view bytes) const;

    std::optional<lab::Packet> receive(Patience patience = kPatience) override;

    /// Whether the other side closed the connection. Packets before that are dropped.
    [[nodiscard]] bool waitForClose();
    void close() { socket_.reset(); }

private:
    pelx::Descriptor socket_;
    lab::Endpoint remote_;
    std::string stream_;
    bool closedByRemote_ = false;
};

class TcpWireServer {
public:
    explicit TcpWireServer(const lab::Endpoint& local = {"127.0.0.1", 0});

    const lab::Endpoint& endpoint() const { return local_; }
    pelx_ip_addr address() const { return addressOf(local_); }

    /// Throws when nobody connects.
    TcpWirePeer accept() const;

    /// None when nobody connects within the patience.
    std::optional<TcpWirePeer> tryAccept(std::chrono::milliseconds patience) const;

private:
    pelx::Descriptor socket_;
    lab::Endpoint local_;
};

}  // namespace test
