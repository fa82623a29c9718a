#include "Tunnel/tunnel_support.h"

namespace {

using namespace test;

constexpr uint16_t kServicePort = 18084;
constexpr uint16_t kMappedPort = 28084;
constexpr uint64_t kBytes = 16u << 20;

/// Tells how the connection came, 'T' through the tunnel's loopback or 'D' direct, then sends its bytes.
void tellTheWayAndSend(int fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
    const char way = ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK ? 'T' : 'D';
    if (send(fd, &way, 1, MSG_NOSIGNAL) == 1) sendPattern(fd, 4, kBytes);
}

struct Case {
    const char* name;
    uint32_t serviceAddress;  ///< Where the device's service listens.
    char way;
};

class TunnelLanDirect : public testing::TestWithParam<Case> {};

TEST_P(TunnelLanDirect, ALanSessionGoesDirectWhereTheDeviceLetsItAndThroughTheTunnelElse) {
    const Case c = GetParam();
    Pair pair({.link = lab::Impairment{}}, [c](int32_t sid, lab::Channel& parent) {
        const LocalService service(kServicePort, tellTheWayAndSend, c.serviceAddress);
        serveTunnel(sid, parent);
    });
    const Agent agent(pair.sid(), true);
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    ASSERT_GE(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort), 0);
    const int fd = connectTo(kMappedPort);
    ASSERT_GE(fd, 0);
    char way = 0;
    ASSERT_EQ(recv(fd, &way, 1, MSG_WAITALL), 1);
    EXPECT_EQ(way, c.way);
    bool clean = false;
    EXPECT_EQ(receivePattern(fd, 4, clean), kBytes);
    EXPECT_TRUE(clean);
    close(fd);
    pair.peer().meet("done");
}

INSTANTIATE_TEST_SUITE_P(Ways, TunnelLanDirect,
                         testing::Values(Case{"Direct", INADDR_ANY, 'D'},
                                         Case{"FallBack", INADDR_LOOPBACK, 'T'}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
