#include <future>

#include "Tunnel/tunnel_support.h"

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

INSTANTIATE_TEST_SUITE_P(Links, TunnelMapping,
                         testing::Values(Transfer{20000, std::nullopt}, Transfer{32u << 20, std::nullopt},
                                         Transfer{8u << 20, lab::Impairment{.loss = 0.02}}),
                         [](const auto& test) {
                             return std::to_string(test.param.bytes) + (test.param.link ? "Lossy" : "Direct");
                         });

}  // namespace
