#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "qova_net.h"
#include "qova_sock.h"
#include "scope.h"

namespace {

constexpr uint16_t kPort = 0x1234;

bool blocks(const pelx::Descriptor& socket) {
    return (fcntl(socket.get(), F_GETFL) & O_NONBLOCK) == 0;
}

template <class Value = int>
Value optionOf(const pelx::Descriptor& socket, int option) {
    Value value{};
    socklen_t size = sizeof value;
    EXPECT_EQ(getsockopt(socket.get(), SOL_SOCKET, option, &value, &size), 0);
    return value;
}

void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class HostLookup : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::ofstream("/etc/hosts", std::ios::app) << "198.51.100.7 four.test\n2001:db8::7 six.test\n";
    }

    int32_t resolve(const char* host, connType_t type = CONN_TYPE_UDP) {
        return qova_Host_Get_Sockaddr(host, type, htons(kPort), WAN_FLAG_ON, &found.storage);
    }

    union {
        sockaddr_storage storage;
        sockaddr_in v4;
        sockaddr_in6 v6;
    } found{};
};

TEST_F(HostLookup, GivesThePortAsItWasPassedForEitherFamily) {
    ASSERT_EQ(resolve("four.test", CONN_TYPE_TCP), 0);
    EXPECT_EQ(found.v4.sin_addr.s_addr, inet_addr("198.51.100.7"));
    EXPECT_EQ(found.v4.sin_port, htons(kPort));

    ASSERT_EQ(resolve("six.test"), 0);
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(found.v6.sin6_family, &found.v6.sin6_addr, text, sizeof text), "2001:db8::7");
    EXPECT_EQ(found.v6.sin6_port, htons(kPort));

    ASSERT_EQ(resolve(nullptr), 0);
    EXPECT_EQ(found.v4.sin_family, AF_INET);
    EXPECT_EQ(found.v4.sin_addr.s_addr, INADDR_ANY);
    EXPECT_EQ(found.v4.sin_port, htons(kPort));
}

TEST_F(HostLookup, TellsAnUnknownNameFromABadType) {
    EXPECT_EQ(resolve("nobody.invalid"), -TERROR_EHOST_NOT_FOUND);
    EXPECT_EQ(resolve("four.test", CONN_TYPE_IGMP), -1002);
}

TEST_F(HostLookup, ForIPv4KeepsThePortAndRefusesOtherHosts) {
    sockaddr_in address{.sin_port = kPort};
    ASSERT_EQ(qova_Sock_Lookup_Hostname("four.test", &address), 0);
    EXPECT_EQ(qova_Sock_Lookup_Hostname("six.test", &address), -1);
    EXPECT_EQ(qova_Sock_Lookup_Hostname("nobody.invalid", &address), -1);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(address.sin_port, kPort);

    char text[INET_ADDRSTRLEN];
    EXPECT_EQ(qova_Sockaddr_To_Ip_String(&address, sizeof text, WAN_FLAG_ON, text), 0);
    EXPECT_STREQ(text, "198.51.100.7");
    EXPECT_EQ(qova_Sockaddr_To_Ip_String(&address, 4, WAN_FLAG_ON, text), 0);
    EXPECT_STREQ(text, "");
}

TEST(SocketWrappers, ConnectAndAcceptAStream) {
    const pelx::Descriptor listener(qova_Sock_Open(TCP_V4, 0, nullptr, true));
    ASSERT_EQ(qova_Sock_Bind(listener.get(), TCP_V4, kPort), 0);
    EXPECT_EQ(optionOf(listener, SO_REUSEADDR), 1);
    const sockaddr_in server{AF_INET, htons(kPort), {htonl(INADDR_LOOPBACK)}};

    int calls = 0;
    const auto connectWithCallback = [&](const pelx::Descriptor& socket) {
        const sockFuncCB count = [](qova_socket_t, e_SockMode, int32_t, void* counter) {
            return ++*static_cast<int*>(counter);
        };
        return qova_Sock_Connect(socket.get(), TCP_V4, 0, reinterpret_cast<const sockaddr*>(&server), count,
                                 &calls);
    };
    EXPECT_EQ(connectWithCallback(pelx::Descriptor(qova_Sock_Open(TCP_V4, 0, nullptr, true))), -1);

    ASSERT_EQ(qova_Sock_Listen(listener.get(), TCP_V4, 4), 0);
    const pelx::Descriptor hasty(qova_Sock_Open(TCP_V4, 0, nullptr, false));
    EXPECT_EQ(connectWithCallback(hasty), QOVA_SOCK_PENDING);
    EXPECT_EQ(calls, 0);
    const pelx::Descriptor patient(qova_Sock_Open(TCP_V4, 0, nullptr, true));
    EXPECT_EQ(connectWithCallback(patient), QOVA_SOCK_PENDING);
    EXPECT_EQ(calls, 1);

    sockaddr peer{};
    socklen_t peerSize = sizeof peer;
    const pelx::Descriptor accepted(qova_Sock_Accept(listener.get(), TCP_V4, &peer, &peerSize));
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(blocks(accepted));
    EXPECT_EQ(peer.sa_family, AF_INET);
}

TEST(SocketWrappers, SetOptionsWithAFloorUnderTheSendBuffer) {
    const pelx::Descriptor socket(qova_Sock_Open(UDP_V4, 0, nullptr, false));
    EXPECT_TRUE(blocks(socket));

    // The kernel doubles the sizes that it is given.
    ASSERT_EQ(qova_Sock_SetOpt(socket.get(), true, 1000, 8000), 0);
    EXPECT_EQ(optionOf(socket, SO_BROADCAST), 1);
    EXPECT_EQ(optionOf(socket, SO_SNDBUF), 2 * 64000);
    EXPECT_EQ(optionOf(socket, SO_RCVBUF), 2 * 8000);

    ASSERT_EQ(qova_Sock_Set_timeout(socket.get(), 2500), 0);
    EXPECT_EQ(optionOf<timeval>(socket, SO_RCVTIMEO).tv_sec, 2);
    EXPECT_EQ(optionOf<timeval>(socket, SO_RCVTIMEO).tv_usec, 500000);

    EXPECT_EQ(qova_Sock_SetOpt(-1, true, 0, 0), -1);
    EXPECT_EQ(qova_Sock_SetOpt(-1, false, 0, 0), -2);
}

TEST(InterfaceList, HoldsAtMostTenAddressesOfInterfacesThatAreUp) {
    run("ip link add near address 02:ab:cd:00:00:0f type veth peer name far");
    const pelx::ScopeExit removeLink([] { run("ip link del near"); });
    run("ip addr add 192.168.9.1/24 dev far && ip addr add 10.0.0.1/16 dev near && ip link set near up");

    st_InterfaceInfo info;
    ASSERT_EQ(qova_Net_GetInterfaceInfo(&info), 1);
    EXPECT_EQ(info.nV4IP[0], inet_addr("10.0.0.1"));
    EXPECT_EQ(info.nV4Netmask[0], inet_addr("255.255.0.0"));
    EXPECT_STREQ(info.abV4MAC[0], "02:AB:CD:00:00:0F");

    // A labelled address has no link-layer entry under its own name.
    run("for n in $(seq 11); do ip addr add 10.$n.0.1/24 dev near label near:$n; done");
    ASSERT_EQ(qova_Net_GetInterfaceInfo(&info), 10);
    EXPECT_EQ(info.nV4InterfaceCnt, 10);
    EXPECT_EQ(info.nV4IP[9], inet_addr("10.9.0.1"));
    EXPECT_STREQ(info.abV4MAC[9], "00:00:00:00:00:00");
}

}  // namespace
