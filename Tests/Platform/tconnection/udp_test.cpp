/*
 * Exercises UDP connections over loopback, with a probe around the connection under test and a
 * peer on a datagram socket as the other end. A probe from udpServer can receive at once, while
 * one from make has to pass setup before it can send. The tests check the order and size of what
 * arrives, how a port is shared, and the exact codes of refused calls.
 */
#include <fcntl.h>

#include "fixture.h"

namespace test {
namespace {

using UdpConnection = ConnectionTest;

// A failed getsockopt leaves the -1, which matches no value the tests expect.
int optionOf(int fd, int level, int option) {
    int value = -1;
    socklen_t size = sizeof(value);
    getsockopt(fd, level, option, &value, &size);
    return value;
}

TEST_F(UdpConnection, EchoesABurstInOrderToItsSender) {
    Probe& server = udpServer();
    EXPECT_EQ(server.successes, 1);
    server.attach(server.connection, [&](const char* ip, uint16_t port, std::string_view held) {
        EXPECT_STREQ(ip, "127.100.20.3");
        conn::sendTo(server.connection, ip, port, bytesIn(held));
    });
    Peer peer(SOCK_DGRAM, "127.100.20.3");
    onManagerThread([&] {
        // The empty datagram brings back no echo: the first read below already expects "0".
        peer.sendTo(server.port, "");
        for (int i = 0; i < 100; ++i) peer.sendTo(server.port, std::to_string(i));
    });
    for (int i = 0; i < 100; ++i) ASSERT_EQ(peer.read(10), std::to_string(i));
}

TEST_F(UdpConnection, CutsADatagramToTheReceiveSize) {
    Probe& server = udpServer();
    // The limit drops to 4 inside the first callback, so the first datagram is cut at
    // MAX_BUFF_SIZE and "123456" arrives as "1234".
    server.attach(server.connection, [&](auto...) { conn::setMaxRecvSize(server.connection, 4); });
    Peer peer(SOCK_DGRAM);
    peer.sendTo(server.port, std::string(2000, 'a'));
    peer.sendTo(server.port, "123456");
    ASSERT_TRUE(eventually([&] { return server.calls().size() == 2; }));
    EXPECT_EQ(server.calls(), (std::vector<std::string>{std::string(MAX_BUFF_SIZE, 'a'), "1234"}));
}

TEST_F(UdpConnection, ClientSendsToItsHostOnceItIsSetUp) {
    Peer peer(SOCK_DGRAM);
    Probe& client = make(CONN_TYPE_UDP, CONN_MODE_CLIENT);
    EXPECT_EQ(client.send("early"), -TERROR_EINVAL);
    // A refused setup does not spoil the connection, as the next call sets up the same one.
    EXPECT_EQ(client.setup(kLoopback, 0), -TERROR_EINVAL);
    ASSERT_EQ(client.setup(kLoopback, peer.port()), 0);
    EXPECT_EQ(conn::sendTo(client.connection, "no address", peer.port(), bytesIn("x")), -TERROR_EINVAL);
    EXPECT_EQ(client.send("hello"), 5);
    EXPECT_EQ(peer.read(10), "hello");
}

TEST_F(UdpConnection, SharesAChosenPortOnlyOnceItIsBound) {
    // The duplicate is closed again at the end of this statement, and POSIX hands out the lowest
    // free number, so the socket that make opens next gets this one. Nothing may open a descriptor
    // in between.
    const int number = pelx::Descriptor(dup(STDERR_FILENO)).get();
    Probe& first = make(CONN_TYPE_UDP, CONN_MODE_SERVER);
    EXPECT_EQ(optionOf(number, SOL_SOCKET, SO_REUSEADDR), 0);
    ASSERT_EQ(first.setup(nullptr, 0), 0);
    EXPECT_EQ(fcntl(number, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(conn::changeDistance(first.connection, 12), 0);
    EXPECT_EQ(optionOf(number, IPPROTO_IP, IP_TTL), 12);

    EXPECT_EQ(make(CONN_TYPE_UDP, CONN_MODE_SERVER).setup(nullptr, first.port), 0);
    // Linux lets two UDP sockets bind one port only if both have SO_REUSEADDR, so this one fails
    // although the first two share it.
    Probe& exclusive = make(CONN_TYPE_UDP, CONN_MODE_SERVER, CONN_OPTION_DONT_REUSEADDR);
    EXPECT_EQ(exclusive.setup(nullptr, first.port), -TERROR_EADDRINUSE);
    EXPECT_EQ(exclusive.failure, CONN_ERR_UNKNOWN);
    EXPECT_EQ(conn::status(exclusive.connection), CONN_STATUS_INIT);
}

TEST_F(UdpConnection, RefusesBadKindsAndAttributes) {
    pelx::ConnectionRef none;
    EXPECT_EQ(conn::create(manager, CONN_TYPE_IGMP, CONN_MODE_CLIENT, none), -TERROR_ESOCKTNOSUPPORT);
    EXPECT_EQ(conn::create(manager, CONN_TYPE_UDP, CONN_MODE_ACCEPT, none), -TERROR_EINVAL);
    EXPECT_EQ(conn::send(none, bytesIn("x")), -TERROR_EINVAL);

    TConnection* udp = udpServer().connection;
    const connection_s& table = **udp;
    // The accepted sizes end at 1540, and 0 is refused as well.
    EXPECT_EQ(conn::setMaxRecvSize(udp, 1540), 0);
    EXPECT_EQ(conn::setMaxRecvSize(udp, 1541), -TERROR_EINVAL);
    EXPECT_EQ(conn::setMaxRecvSize(udp, 0), -TERROR_EINVAL);
    uint32_t value = 0;
    EXPECT_EQ(table.getAttribute(udp, CONN_ATTR_MAX_RECV_SIZE, &value), 0);
    EXPECT_EQ(value, 1540U);
    EXPECT_EQ(table.getAttribute(udp, CONN_ATTR_PSK_PASSWORD, &value), 17826069);
    EXPECT_EQ(table.setAttribute(udp, static_cast<connAttr_t>(5), &value), 17826069);
    EXPECT_EQ(table.setAttribute(udp, CONN_ATTR_PSK_PASSWORD, std::string(255, 'k').c_str()), 0);
    EXPECT_EQ(table.setAttribute(udp, CONN_ATTR_PSK_PASSWORD, std::string(256, 'k').c_str()), -TERROR_EINVAL);
    EXPECT_EQ(table.registerAcceptCb(udp, nullptr, nullptr), -TERROR_EINVAL);

    EXPECT_EQ((*manager)->resetConnection(manager, udp), 0);
    onManagerThread();
    EXPECT_EQ(conn::status(udp), CONN_STATUS_CONNECTED);
}

}  // namespace
}  // namespace test
