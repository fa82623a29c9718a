// An ended tunnel stream's ID, which RDT gives to the next stream it creates, reaches nothing of the
// session that had it.
#include <fcntl.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "RDTAPIs/table_size.h"
#include "Tunnel/tunnel_support.h"
#include "pelx/rdt.h"

namespace {

using namespace test;

constexpr uint16_t kMappedPort = 28120;
constexpr uint16_t kServicePort = 18120;
/// The application's own stream, on the same session as the tunnel's.
constexpr uint8_t kFreshChannel = 5;
constexpr int kRounds = 25;
/// Sent by the local client before the abort: well past the socket's buffers, so the socket reader writes.
constexpr uint64_t kFlowing = 8u << 20;

/// Reads the stream until it ends: how many bytes came.
uint64_t readToEnd(int32_t id) {
    static thread_local char bytes[65536];
    uint64_t total = 0;
    for (;;) {
        const int32_t got = RDT_Read(id, bytes, sizeof(bytes), 100);
        if (got > 0) total += static_cast<uint64_t>(got);
        if (got < 0 && got != RDT_ER_TIMEOUT) return total;
    }
}

/// A hand-made device: for each round it lets the agent's tunnel in and takes what it sends until the
/// stream ends. In a "round" it also takes the agent's own stream and tells how many bytes came on it,
/// which the agent never writes; in a "session" only the tunnel.
void playDevice(int32_t sid, lab::Channel& parent) {
    ASSERT_GT(RDT_Initialize(), 0);
    for (std::string step; (step = parent.receive<std::string>()) != "end";) {
        const int32_t tunnel = passLogin(sid, kTunnelChannel);
        ASSERT_GE(tunnel, 0);
        if (step == "session") {
            readToEnd(tunnel);
            RDT_Abort(tunnel);
            continue;
        }
        std::thread drain([tunnel] { readToEnd(tunnel); });
        const int32_t fresh = RDT_Create(sid, 20000, kFreshChannel);
        const uint64_t stray = fresh >= 0 ? readToEnd(fresh) : ~uint64_t{0};
        drain.join();
        RDT_Abort(tunnel);
        if (fresh >= 0) RDT_Abort(fresh);
        parent.send(stray);
    }
    RDT_DeInitialize();
}

/// A local client of the mapping that sends as fast as the tunnel takes, until it goes.
class Sender {
public:
    Sender() : fd_(connectTo(kMappedPort)) {
        EXPECT_GE(fd_, 0);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        thread_ = std::thread([this] { run(); });
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint64_t sent() const { return sent_; }

private:
    void run() {
        const std::string chunk(65536, 'x');
        while (!stop_) {
            pollfd watch{fd_, POLLOUT, 0};
            if (poll(&watch, 1, 10) <= 0) continue;
            const ssize_t put = send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (put > 0) sent_ += static_cast<uint64_t>(put);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// One stream at a time in this process, so the stream that the application creates while the tunnel
// session aborts takes the tunnel's ID as soon as it is freed. The session's threads write all the while
// until the abort; none of it may reach the new stream, and the new stream is not ended by the tunnel.
TEST(TunnelStreamReuse, AnAbortedSessionWritesNothingOnTheStreamThatTakesItsId) {
    Pair pair(playDevice);
    const TableSize one(1);
    const Agent agent(pair.sid());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        pair.peer().send(std::string_view("round"));
        ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
        const int32_t mapping = P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort);
        ASSERT_GE(mapping, 0);
        int32_t fresh = -1;
        {
            const Sender sender;
            ASSERT_TRUE(eventually([&] { return sender.sent() > kFlowing; }));
            std::atomic<bool> go{false};
            std::thread creator([&] {
                go = true;
                // Refused while the tunnel's stream holds the one ID, taken the moment it is freed.
                while ((fresh = RDT_Create(pair.sid(), 20000, kFreshChannel)) == RDT_ER_EXCEED_MAX_CHANNEL) {
                }
            });
            while (!go) std::this_thread::yield();
            EXPECT_EQ(P2PTunnelAgent_Abort(pair.sid()), 0);
            creator.join();
        }
        ASSERT_GE(fresh, 0);
        // Its own end: the tunnel may not have ended it, and what it carries reaches the device first.
        EXPECT_EQ(RDT_Destroy(fresh), 0);
        EXPECT_EQ(pair.peer().receive<uint64_t>(), 0u);
        P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(mapping));
    }
    pair.peer().send(std::string_view("end"));
}

// The next session on the SID gets the same stream ID, the only one: a mapping made on the session before
// knows it by its generation, and closes what it accepts rather than open a channel of the new session.
TEST(TunnelStreamReuse, AMappingOfAnEndedSessionOpensNothingOnTheNextOneOnItsId) {
    Pair pair(playDevice);
    const TableSize one(1);
    const Agent agent(pair.sid());
    pair.peer().send(std::string_view("session"));
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    const int32_t mapping = P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort);
    ASSERT_GE(mapping, 0);
    EXPECT_EQ(P2PTunnelAgent_Abort(pair.sid()), 0);
    pair.peer().send(std::string_view("session"));
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    const int fd = connectTo(kMappedPort);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(eventually([fd] {
        char byte = 0;
        return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }));
    close(fd);
    P2PTunnelAgent_StopPortMapping(static_cast<uint32_t>(mapping));
    EXPECT_EQ(P2PTunnelAgent_Abort(pair.sid()), 0);
    pair.peer().send(std::string_view("end"));
}

}  // namespace
