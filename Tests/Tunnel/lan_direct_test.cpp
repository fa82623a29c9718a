#include <future>

#include "Support/log_capture.h"
#include "Support/waiting.h"
#include "Tunnel/holdings.h"
#include "Tunnel/tunnel_support.h"

namespace {

using namespace test;

constexpr uint16_t kServicePort = 18084;
constexpr uint16_t kMappedPort = 28084;
constexpr uint64_t kBytes = 16u << 20;

/// Tells how the connection came, 'T' through the tunnel's loopback or 'D' direct.
bool tellTheWay(int fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size);
    const char way = ntohl(peer.sin_addr.s_addr) == INADDR_LOOPBACK ? 'T' : 'D';
    return send(fd, &way, 1, MSG_NOSIGNAL) == 1;
}

/// Tells the way, then sends its bytes.
void tellTheWayAndSend(int fd) {
    if (tellTheWay(fd)) sendPattern(fd, 4, kBytes);
}

/// Reads the peer's pattern to its end and expects all of it.
void expectWholePattern(int fd, uint32_t seed, uint64_t bytes) {
    bool clean = false;
    EXPECT_EQ(receivePattern(fd, seed, clean), bytes);
    EXPECT_TRUE(clean);
}

/// Attaches the agent to the pair's session, maps the service's port and connects a local client to the
/// mapping: the client's socket.
int connectThroughMapping(Pair& pair) {
    pair.peer().meet("listening");
    EXPECT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    EXPECT_GE(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort), 0);
    return connectTo(kMappedPort);
}

/// The byte with which the service tells the way the connection came, or 0.
char wayOf(int fd) {
    char way = 0;
    return recv(fd, &way, 1, MSG_WAITALL) == 1 ? way : 0;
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
    const int fd = connectThroughMapping(pair);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(wayOf(fd), c.way);
    expectWholePattern(fd, 4, kBytes);
    close(fd);
    pair.peer().meet("done");
}

INSTANTIATE_TEST_SUITE_P(Ways, TunnelLanDirect,
                         testing::Values(Case{"Direct", INADDR_ANY, 'D'},
                                         Case{"FallBack", INADDR_LOOPBACK, 'T'}),
                         [](const auto& test) { return std::string(test.param.name); });

constexpr uint64_t kRequestBytes = 1u << 20;
constexpr uint64_t kAnswerBytes = 1u << 20;
constexpr uint32_t kRequestSeed = 6;
constexpr uint32_t kAnswerSeed = 7;
/// A bound on each wait for bytes, so that a lost end fails the test in place of hanging it.
constexpr timeval kReadBound{20, 0};
constexpr auto kServed = std::chrono::seconds(40);

/// Which side ends its sending first, and then still sends once it has read the other's end.
enum class First { Client, Device };

struct HalfCase {
    const char* name;
    uint32_t serviceAddress;
    char way;
    First first;
};

void PrintTo(const HalfCase& c, std::ostream* out) {
    *out << c.name;
}

/// The device's service: a request that ends, an answer that ends, in the order of the case.
void serveHalves(int fd, First first) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadBound, sizeof(kReadBound));
    if (first == First::Client) expectWholePattern(fd, kRequestSeed, kRequestBytes);
    tellTheWay(fd);
    EXPECT_TRUE(sendPattern(fd, kAnswerSeed, kAnswerBytes));
    shutdown(fd, SHUT_WR);
    if (first == First::Device) expectWholePattern(fd, kRequestSeed, kRequestBytes);
}

class TunnelLanDirectHalfClose : public testing::TestWithParam<HalfCase> {};

// A side that ends its sending still gets the other's whole answer, the way HTTP/1.0 clients and services
// that answer at the end of a request use a connection, whichever way the connection came.
TEST_P(TunnelLanDirectHalfClose, TheEndOfOneDirectionReachesThePeerAndTheOtherDirectionGoesOn) {
    const HalfCase c = GetParam();
    Pair pair({.link = lab::Impairment{}}, [c](int32_t sid, lab::Channel& parent) {
        std::promise<void> served;
        const LocalService service(
            kServicePort,
            [c, &served](int fd) {
                serveHalves(fd, c.first);
                served.set_value();
            },
            c.serviceAddress);
        // The agent has forwarded everything only once the service has read its end.
        serveTunnel(sid, parent, {}, false, [&] {
            EXPECT_EQ(served.get_future().wait_for(kServed), std::future_status::ready);
            parent.meet("served");
        });
    });
    const Agent agent(pair.sid(), true);
    const int fd = connectThroughMapping(pair);
    ASSERT_GE(fd, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadBound, sizeof(kReadBound));
    if (c.first == First::Client) {
        ASSERT_TRUE(sendPattern(fd, kRequestSeed, kRequestBytes));
        shutdown(fd, SHUT_WR);
    }
    EXPECT_EQ(wayOf(fd), c.way);
    expectWholePattern(fd, kAnswerSeed, kAnswerBytes);
    if (c.first == First::Device) {
        EXPECT_TRUE(sendPattern(fd, kRequestSeed, kRequestBytes));
        shutdown(fd, SHUT_WR);
    }
    pair.peer().meet("served");
    close(fd);
    pair.peer().meet("done");
}

INSTANTIATE_TEST_SUITE_P(Ways, TunnelLanDirectHalfClose,
                         testing::Values(HalfCase{"DirectClientFirst", INADDR_ANY, 'D', First::Client},
                                         HalfCase{"DirectDeviceFirst", INADDR_ANY, 'D', First::Device},
                                         HalfCase{"FallBackClientFirst", INADDR_LOOPBACK, 'T', First::Client},
                                         HalfCase{"FallBackDeviceFirst", INADDR_LOOPBACK, 'T',
                                                  First::Device}),
                         [](const auto& test) { return std::string(test.param.name); });

/// What the connection's next read meets: 0 for its end, else the read's errno; a bounded wait.
int endOf(int fd) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadBound, sizeof(kReadBound));
    char byte = 0;
    const ssize_t got = recv(fd, &byte, 1, 0);
    return got == 0 ? 0 : got > 0 ? -1 : errno;
}

/// Whether the peer of a connection whose end was read has closed it: a byte sent then meets its reset.
bool closedByPeer(int fd) {
    if (send(fd, "?", 1, MSG_NOSIGNAL) != 1) return true;
    pollfd watch{fd, 0, 0};
    return poll(&watch, 1, static_cast<int>(kReadBound.tv_sec * 1000)) == 1 &&
           (watch.revents & (POLLERR | POLLHUP)) != 0;
}

enum class Stop { Abort, Disconnect, DeInitialize };

struct StopCase {
    const char* name;
    Stop stop;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

int32_t stopBy(Stop stop, int32_t sid) {
    switch (stop) {
        case Stop::Abort:
            return P2PTunnelAgent_Abort(sid);
        case Stop::Disconnect:
            return P2PTunnelAgent_Disconnect(sid);
        case Stop::DeInitialize:
            return P2PTunnelAgentDeInitialize();
    }
    return -1;
}

class TunnelLanDirectHalfOpen : public testing::TestWithParam<StopCase> {};

// A request whose end went on to a service that neither answers nor closes leaves the channel half open.
// Ending the session or the agent then returns without waiting for that service and closes both sockets,
// and the agent's end leaves no thread or descriptor behind.
TEST_P(TunnelLanDirectHalfOpen, AStopEndsAChannelThatWaitsForAPeerThatNeverCloses) {
    const StopCase c = GetParam();
    Pair pair({.link = lab::Impairment{}}, [](int32_t sid, lab::Channel& parent) {
        std::promise<void> requestEnded;
        std::promise<void> stopped;
        std::promise<bool> closed;
        const LocalService service(
            kServicePort,
            [&](int fd) {
                tellTheWay(fd);
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadBound, sizeof(kReadBound));
                expectWholePattern(fd, kRequestSeed, kRequestBytes);
                requestEnded.set_value();
                stopped.get_future().wait();
                closed.set_value(closedByPeer(fd));
            },
            INADDR_ANY);
        serveTunnel(sid, parent, {}, false, [&] {
            EXPECT_EQ(requestEnded.get_future().wait_for(kServed), std::future_status::ready);
            parent.meet("half open");
            parent.meet("stopped");
            stopped.set_value();
            EXPECT_TRUE(closed.get_future().get()) << "the direct connection outlived the stop";
        });
    });
    const LogCapture log;  // the module's log files would count as descriptors left behind
    const Holdings before = Holdings::now();
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize2(4, 1), 0);
    const int fd = connectThroughMapping(pair);
    ASSERT_GE(fd, 0);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadBound, sizeof(kReadBound));
    EXPECT_EQ(wayOf(fd), 'D');
    ASSERT_TRUE(sendPattern(fd, kRequestSeed, kRequestBytes));
    shutdown(fd, SHUT_WR);
    pair.peer().meet("half open");
    // The service has read the request's end, and the way back is still open.
    pollfd back{fd, POLLIN, 0};
    EXPECT_EQ(poll(&back, 1, 0), 0);
    std::future<int32_t> stop = std::async(std::launch::async, stopBy, c.stop, pair.sid());
    ASSERT_EQ(stop.wait_for(kServed), std::future_status::ready);
    EXPECT_EQ(stop.get(), 0);
    const int error = endOf(fd);
    EXPECT_TRUE(error == 0 || error == ECONNRESET) << "errno " << error;
    close(fd);
    pair.peer().meet("stopped");
    if (c.stop != Stop::DeInitialize) {
        EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
    }
    EXPECT_TRUE(before.outlivedByNothing());
    pair.peer().meet("done");
}

INSTANTIATE_TEST_SUITE_P(Stops, TunnelLanDirectHalfOpen,
                         testing::Values(StopCase{"Abort", Stop::Abort},
                                         StopCase{"Disconnect", Stop::Disconnect},
                                         StopCase{"DeInitialize", Stop::DeInitialize}),
                         [](const auto& test) { return std::string(test.param.name); });

// The end of the tunnel session ends a direct connection in the middle of its bytes: its sockets are
// closed by the session's end while the LAN-direct thread copies on them, and the local client sees it.
TEST(TunnelLanDirect, ADisconnectEndsADirectConnectionInFlight) {
    Pair pair({.link = lab::Impairment{}}, [](int32_t sid, lab::Channel& parent) {
        const LocalService service(
            kServicePort, [](int fd) { sendPattern(fd, 5, uint64_t{1} << 40); }, INADDR_ANY);
        serveTunnel(sid, parent);
    });
    const Agent agent(pair.sid(), true);
    const int fd = connectThroughMapping(pair);
    ASSERT_GE(fd, 0);
    const timeval patience{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    std::vector<uint8_t> buffer(1 << 20);
    ASSERT_EQ(recv(fd, buffer.data(), buffer.size(), MSG_WAITALL), static_cast<ssize_t>(buffer.size()));
    EXPECT_EQ(P2PTunnelAgent_Disconnect(pair.sid()), 0);
    ssize_t got = 1;
    while (got > 0) got = recv(fd, buffer.data(), buffer.size(), 0);
    EXPECT_TRUE(got == 0 || errno == ECONNRESET) << "errno " << errno;
    close(fd);
    pair.peer().meet("done");
}

}  // namespace
