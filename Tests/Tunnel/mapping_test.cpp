#include <future>

#include "Tunnel/tunnel_support.h"
#include "world.h"

namespace {

using namespace test;

constexpr uint16_t kServicePort = 18080;
constexpr uint16_t kMappedPort = 28080;

/// Sends its bytes and closes at once.
void sendAndClose(int fd, uint64_t bytes) {
    sendPattern(fd, 7, bytes);
}

/// Reads the client's bytes to their end, then answers with as many of its own.
void echoCountAfterEnd(int fd) {
    bool clean = false;
    const uint64_t received = receivePattern(fd, 5, clean);
    sendPattern(fd, 6, clean ? received : 0);
}

struct Transfer {
    uint64_t bytes;
    std::optional<lab::Impairment> link;
};

class TunnelMapping : public testing::TestWithParam<Transfer> {};

TEST_P(TunnelMapping, AServiceThatWritesAndClosesLosesNoByte) {
    const uint64_t bytes = GetParam().bytes;
    Pair pair({.link = GetParam().link}, [bytes](int32_t sid, lab::Channel& parent) {
        const LocalService service(kServicePort, [bytes](int fd) { sendAndClose(fd, bytes); });
        serveTunnel(sid, parent);
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    int32_t verdict = -1;
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, &verdict), pair.sid());
    EXPECT_EQ(verdict, 0);
    ASSERT_GE(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort), 0);
    const int fd = connectTo(kMappedPort);
    ASSERT_GE(fd, 0);
    bool clean = false;
    EXPECT_EQ(receivePattern(fd, 7, clean), bytes);
    EXPECT_TRUE(clean);
    close(fd);
    pair.peer().meet("done");
}

TEST(TunnelHalfClose, AClientThatSendsAndHalfClosesGetsTheWholeAnswer) {
    constexpr uint64_t kBytes = 10u << 20;
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const LocalService service(kServicePort, echoCountAfterEnd);
        serveTunnel(sid, parent);
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    ASSERT_GE(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort), 0);
    const int fd = connectTo(kMappedPort);
    ASSERT_GE(fd, 0);
    auto answer = std::async(std::launch::async, [fd] {
        bool clean = false;
        const uint64_t right = receivePattern(fd, 6, clean);
        return clean ? right : 0;
    });
    ASSERT_TRUE(sendPattern(fd, 5, kBytes));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    EXPECT_EQ(answer.get(), kBytes);
    close(fd);
    pair.peer().meet("done");
}

// The accept thread polls its socket in half-second steps; a stop must not wait one out.
TEST(TunnelMappingStop, EndsTheAcceptThreadAtOnce) {
    Pair pair([](int32_t sid, lab::Channel& parent) { serveTunnel(sid, parent); });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    for (int round = 0; round < 3; ++round) {
        const int32_t index = P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort);
        ASSERT_GE(index, 0);
        // A connection that the device refuses, for nothing listens there: once it has ended, the accept
        // thread is back in its poll.
        const int fd = connectTo(kMappedPort);
        ASSERT_GE(fd, 0);
        char byte = 0;
        EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
        close(fd);
        const auto started = std::chrono::steady_clock::now();
        P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(index));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
    }
    pair.peer().meet("done");
}

// The automatic option starts and stops the core itself, so neither side has one of its own, and the agent
// finds the device by its UID through the servers.
TEST(TunnelAuto, BothSidesDriveTheirOwnCoreForAMapping) {
    constexpr uint64_t kBytes = 4u << 20;
    lab::World world;
    Peer device(world.device, [](lab::Channel& parent) {
        const LocalService service(kServicePort, [](int fd) { sendAndClose(fd, kBytes); });
        ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
        ASSERT_EQ(P2PTunnelServerInitialize(4), 0);
        ASSERT_EQ(P2PTunnelServer_Start(lab::kUid), 0);
        parent.meet("online");
        parent.meet("done");
        P2PTunnelServer_Stop();
        EXPECT_EQ(P2PTunnelServerDeInitialize(), 0);
        EXPECT_EQ(PELX_Get_SessionID(), PELX_ER_NOT_INITIALIZED);
    });
    world.client.enter();
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(4), 0);
    device.meet("online");
    int32_t verdict = -1;
    const int32_t sid = P2PTunnelAgent_Connect(lab::kUid, nullptr, 0, &verdict);
    ASSERT_GE(sid, 0);
    EXPECT_EQ(verdict, 0);
    ASSERT_GE(P2PTunnelAgent_PortMapping(sid, kMappedPort, kServicePort), 0);
    const int fd = connectTo(kMappedPort);
    ASSERT_GE(fd, 0);
    bool clean = false;
    EXPECT_EQ(receivePattern(fd, 7, clean), kBytes);
    EXPECT_TRUE(clean);
    close(fd);
    EXPECT_EQ(P2PTunnelAgent_Disconnect(sid), 0);
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
    EXPECT_EQ(PELX_Get_SessionID(), PELX_ER_NOT_INITIALIZED);  // the agent stopped the core that it started
    device.meet("done");
}

INSTANTIATE_TEST_SUITE_P(Links, TunnelMapping,
                         testing::Values(Transfer{20000, std::nullopt}, Transfer{32u << 20, std::nullopt},
                                         Transfer{8u << 20, lab::Impairment{.loss = 0.02}}),
                         [](const auto& test) {
                             return std::to_string(test.param.bytes) + (test.param.link ? "Lossy" : "Direct");
                         });

}  // namespace
