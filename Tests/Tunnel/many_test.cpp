#include <fstream>
#include <future>

#include "Tunnel/tunnel_support.h"

namespace {

using namespace test;

constexpr uint16_t kServicePort = 18083;
constexpr uint16_t kMappedPort = 28083;
constexpr int kConnections = 50;
constexpr uint64_t kEachBytes = 2u << 20;
constexpr uint64_t kStalledBytes = 128u << 20;
/// What the agent may hold for a reader that stopped: the pause threshold, what was in flight, and the
/// stream's own receive window, well below what the service offers it.
constexpr uint64_t kGrowthBound = 48u << 20;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(thread_sanitizer) || __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

/// 's' asks for the usual answer; 'l' for more than anyone should hold.
void answerByRequest(int fd) {
    char request = 0;
    if (recv(fd, &request, 1, 0) != 1) return;
    sendPattern(fd, 9, request == 'l' ? kStalledBytes : kEachBytes);
}

uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

TEST(TunnelMany, FiftyConnectionsGoOnPastOneWhoseReaderStopped) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const LocalService service(kServicePort, answerByRequest);
        serveTunnel(sid, parent);
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    ASSERT_GE(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort), 0);
    const uint64_t before = residentBytes();

    const int stalled = connectTo(kMappedPort);
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(send(stalled, "l", 1, 0), 1);
    std::vector<std::future<uint64_t>> readers;
    for (int i = 1; i < kConnections; ++i) {
        readers.push_back(std::async(std::launch::async, [] {
            const int fd = connectTo(kMappedPort);
            if (fd < 0 || send(fd, "s", 1, 0) != 1) return uint64_t{0};
            bool clean = false;
            const uint64_t right = receivePattern(fd, 9, clean);
            close(fd);
            return clean ? right : 0;
        }));
    }
    for (auto& reader : readers) EXPECT_EQ(reader.get(), kEachBytes);
    // Over a while in which the service could have sent it all, the agent holds no more than its bound.
    // A sanitizer's shadow memory grows with every byte that passes, so there only the bytes are checked.
    if (!kSanitized) {
        EXPECT_FALSE(eventually([&] { return residentBytes() - before > kGrowthBound; }, 3s));
    }
    bool clean = false;
    EXPECT_EQ(receivePattern(stalled, 9, clean), kStalledBytes);
    EXPECT_TRUE(clean);
    close(stalled);
    pair.peer().meet("done");
}

}  // namespace
