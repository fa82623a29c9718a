#include <cstring>
#include <future>

#include "Tunnel/tunnel_support.h"

namespace {

using namespace test;

constexpr uint16_t kServicePort = 18085;
constexpr uint16_t kMappedPort = 28085;
constexpr uint64_t kBytes = 4u << 20;

uint16_t webOnly(const char* service, const void*) {
    return std::strcmp(service, "web") == 0 ? kServicePort : 0;
}

class TunnelService : public testing::TestWithParam<bool> {};  // inside DTLS

TEST_P(TunnelService, ANamedServiceCarriesItsBytes) {
    const bool secure = GetParam();
    Pair pair({.link = lab::Impairment{.loss = 0.02}}, [secure](int32_t sid, lab::Channel& parent) {
        const LocalService service(kServicePort, [](int fd) { sendPattern(fd, 3, kBytes); });
        serveTunnel(
            sid, parent, [] { ASSERT_EQ(P2PTunnelServer_Register_Service_Verify(webOnly, nullptr), 0); },
            secure);
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    ASSERT_EQ(attachTunnel(pair.sid(), secure), pair.sid());
    EXPECT_EQ(P2PTunnelAgent_ServiceMapping(pair.sid(), kMappedPort, "mail"), TUNNEL_ER_VERIFY_INVALID);
    ASSERT_GE(P2PTunnelAgent_ServiceMapping(pair.sid(), kMappedPort, "web"), 0);
    const int fd = connectTo(kMappedPort);
    ASSERT_GE(fd, 0);
    bool clean = false;
    EXPECT_EQ(receivePattern(fd, 3, clean), kBytes);
    EXPECT_TRUE(clean);
    close(fd);
    pair.peer().meet("done");
}

INSTANTIATE_TEST_SUITE_P(Tunnel, TunnelService, testing::Values(false, true), securityName);

TEST(TunnelStop, AConnectStoppedWhileItsStreamIsMadeEndsAsStopped) {
    Pair pair([](int32_t, lab::Channel& parent) { parent.meet("done"); });
    const Agent agent(pair.sid());
    EXPECT_EQ(P2PTunnelAgent_Attach_Connect_Stop(pair.sid(), kTunnelChannel), TUNNEL_ER_CONNECT_NOT_FOUND);
    auto connecting = std::async(std::launch::async, [&] {
        return P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr);
    });
    // The peer never makes its end: the stop finds the connect in its create, or before it.
    ASSERT_TRUE(
        eventually([&] { return P2PTunnelAgent_Attach_Connect_Stop(pair.sid(), kTunnelChannel) == 0; }));
    const int32_t result = connecting.get();
    EXPECT_TRUE(result == TUNNEL_ER_LOCAL_EXIT || result == TUNNEL_ER_CONNECT_STOPPED) << result;
    EXPECT_EQ(P2PTunnel_LastIOTime(pair.sid()), TUNNEL_ER_INVALID_SID);
    pair.peer().meet("done");
}

}  // namespace
