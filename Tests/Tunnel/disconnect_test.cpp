// The agent's abort of a tunnel session whose stream waits for its peer.
#include <fcntl.h>

#include <chrono>
#include <future>

#include "Tunnel/tunnel_support.h"
#include "pelx/rdt.h"
#include "world.h"

namespace {

using namespace test;

constexpr uint16_t kServicePort = 18090;
constexpr uint16_t kMappedPort = 28090;
constexpr lab::Identity kKeyless{.uid = lab::kUid, .key = nullptr};
/// Enough local connections that one pass of the socket reader can take the stream past its 4 MiB.
constexpr int kConnections = 200;
constexpr uint32_t kWaitingWrites = 4u << 20;
constexpr uint32_t kHoldingBack = kWaitingWrites / 10 * 9;
constexpr int kAttempts = 20;
/// How soon the stream passes its 4 MiB once acknowledgements stop while the socket reader reads.
constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kPromptly = std::chrono::seconds(10);  // the session's own end takes 60 s

/// A device whose hand-made tunnel server lets the agent in and takes all that it sends.
void takeEverything(lab::Channel& parent) {
    const lab::Core core;
    lab::goOnline(kKeyless);
    parent.meet("online");
    const int32_t sid = lab::acceptClient();
    ASSERT_GE(sid, 0);
    ASSERT_GT(RDT_Initialize(), 0);
    const int32_t id = passLogin(sid, 0);
    ASSERT_GE(id, 0);
    char bytes[65536];
    while (!parent.ready()) {
        const int32_t got = RDT_Read(id, bytes, sizeof(bytes), 100);
        if (got < 0 && got != RDT_ER_TIMEOUT) break;
    }
    RDT_Abort(id);
    RDT_DeInitialize();
}

/// The one stream of this process.
int32_t onlyStream() {
    for (int32_t id = 0; id < 1024; ++id) {
        st_RDT_Status status{};
        if (RDT_Status_Check(id, &status) == 0) return id;
    }
    return -1;
}

uint32_t sendQueue(int32_t id) {
    st_RDT_Status status{};
    return RDT_Status_Check(id, &status) == 0 ? status.BufSizeInSendQueue : 0;
}

/// Local clients that send as fast as the tunnel takes, until the flood goes.
class Flood {
public:
    explicit Flood(uint16_t port) {
        for (int i = 0; i < kConnections; ++i) {
            const int fd = connectTo(port);
            EXPECT_GE(fd, 0);
            if (fd < 0) break;
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fds_.push_back({fd, POLLOUT, 0});
        }
        sender_ = std::thread([this] { run(); });
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    ~Flood() {
        stop_ = true;
        sender_.join();
        for (const pollfd& watch : fds_) close(watch.fd);
    }

private:
    void run() {
        const std::vector<uint8_t> chunk(65536, 0x33);
        while (!stop_) {
            if (poll(fds_.data(), fds_.size(), 10) <= 0) continue;
            for (const pollfd& watch : fds_) {
                if ((watch.revents & POLLOUT) != 0) send(watch.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            }
        }
    }

    std::vector<pollfd> fds_;
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

// The link goes silent while local clients keep the stream full: the socket reader comes to wait in a write
// for room that only the peer's acknowledgements make. The abort ends the stream first and so that wait,
// rather than waiting for it until the session itself ends.
TEST(TunnelAbort, EndsASessionWhoseStreamWaitsForItsPeer) {
    lab::World world({.deviceLink = lab::Impairment{}});
    Peer device(world.device, takeEverything);
    world.client.enter();
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_AUTO), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(1), 0);
    device.meet("online");
    const int32_t sid = P2PTunnelAgent_Connect(lab::kUid, nullptr, 0, nullptr);
    ASSERT_EQ(sid, 0);
    const int32_t mapping = P2PTunnelAgent_PortMapping(sid, kMappedPort, kServicePort);
    ASSERT_GE(mapping, 0);
    const int32_t id = onlyStream();
    ASSERT_GE(id, 0);
    {
        const Flood flood(kMappedPort);
        // The socket reader holds back while the stream holds nine tenths of its 4 MiB, then reads every
        // channel once the peer has acknowledged some, and its writes wait above 4 MiB. Acknowledgements
        // that stop while it waits leave it waiting; ones that stop while it holds back leave it holding
        // back, and the link comes back for another try.
        bool waiting = false;
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            ASSERT_TRUE(eventually([&] { return sendQueue(id) > kHoldingBack; }));
            world.device.link().set({.loss = 1});
            waiting = eventually([&] { return sendQueue(id) > kWaitingWrites; }, kSettle);
            if (waiting) break;
            world.device.link().set({});
            ASSERT_TRUE(eventually([&] { return sendQueue(id) < kHoldingBack; }));  // acknowledged again
        }
        ASSERT_TRUE(waiting);
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(P2PTunnelAgent_Abort(sid), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - began, kPromptly);
    }
    P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(mapping));
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
}

// A disconnect and an abort of one session at once: one ends the session, the other waits for it and then
// finds nothing left to end; neither waits for the session's threads that the other waits for.
TEST(TunnelDisconnect, TwoCallersOfOneSessionTakeTurns) {
    Pair pair([](int32_t sid, lab::Channel& parent) { serveTunnel(sid, parent); });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto disconnecting = std::async(std::launch::async, [&] {
        start.wait();
        return P2PTunnelAgent_Disconnect(pair.sid());
    });
    auto aborting = std::async(std::launch::async, [&] {
        start.wait();
        return P2PTunnelAgent_Abort(pair.sid());
    });
    go.set_value();
    EXPECT_EQ(disconnecting.get(), 0);
    EXPECT_EQ(aborting.get(), 0);
    EXPECT_EQ(P2PTunnel_LastIOTime(pair.sid()), TUNNEL_ER_INVALID_SID);
    pair.peer().meet("done");
}

}  // namespace
