#include "transport/sockets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "Support/log_capture.h"
#include "Support/resources.h"
#include "Support/wired_session.h"
#include "core/locks.h"
#include "nat/nat_track.h"

namespace {

/// When set, the next bind of this thread runs it and then fails as if the port were taken.
thread_local std::function<void()> tBeforeRefusedBind;

}  // namespace

extern "C" int bind(int descriptor, const sockaddr* address, socklen_t size) noexcept {
    if (const std::function<void()> before = std::exchange(tBeforeRefusedBind, nullptr)) {
        before();
        errno = EADDRINUSE;
        return -1;
    }
    return static_cast<int>(syscall(SYS_bind, descriptor, address, size));
}

namespace {

using test::StartedCore;
using test::WiredSession;

constexpr uint16_t kPort = 50000;
constexpr uint16_t kSearchPort = 32761;

/// The descriptors of this process that are bound to the port.
std::vector<int> socketsOn(uint16_t port) {
    std::vector<int> found;
    for (int descriptor = 0; descriptor < 256; ++descriptor) {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
            found.push_back(descriptor);
        }
    }
    return found;
}

void expectDataArrivesOn(const StartedCore& core, uint16_t port) {
    WiredSession session(core, {.id = {port, port}});
    session.library.port = port;
    session.send(session.data("heard"));
    EXPECT_EQ(session.read(), "heard");
}

/// Leaves the socket's number to something that is readable and no socket, which is how the receive thread
/// meets a descriptor that was closed and used again.
void stealSocket(uint16_t port) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], "x", 1), 1);
    ASSERT_GE(dup2(ends[0], socketsOn(port).at(0)), 0);
}

TEST(Sockets, CannotBeOpenedWithoutTheCoreOrOnAPortThatIsTaken) {
    EXPECT_EQ(PELX_OpenUDP_P2PSocket(), PELX_ER_SOCKET_FAILED);
    EXPECT_EQ(PELX_OpenUDP_LANSocket(), PELX_ER_SOCKET_FAILED);
    EXPECT_EQ(PELX_ReInitSocket(0), PELX_ER_SOCKET_FAILED);

    const lab::UdpSocket taken(lab::Endpoint{"0.0.0.0", kSearchPort});
    ASSERT_EQ(PELX_Initialize2(kSearchPort), PELX_ER_NoERROR);
    const test::Resources before = test::Resources::now();
    EXPECT_EQ(PELX_OpenUDP_P2PSocket(), PELX_ER_SOCKET_FAILED);
    EXPECT_EQ(PELX_OpenUDP_LANSocket(), PELX_ER_SOCKET_FAILED);
    EXPECT_EQ(incP2PRef(), nullptr);
    EXPECT_TRUE(before.restored());
    EXPECT_EQ(PELX_ReInitSocket(0), PELX_ER_NoERROR);
    PELX_DeInitialize();
}

TEST(Sockets, FirstCallersAtTheSameMomentGetOneSocketEach) {
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(PELX_Initialize2(kPort), PELX_ER_NoERROR);
        std::atomic<int> missing = 4;
        std::vector<std::thread> callers(missing);
        for (std::thread& caller : callers) {
            caller = std::thread([&] {
                for (--missing; missing > 0;) std::this_thread::yield();
                EXPECT_EQ(PELX_OpenUDP_P2PSocket(), PELX_ER_NoERROR);
                EXPECT_EQ(PELX_OpenUDP_LANSocket(), PELX_ER_NoERROR);
            });
        }
        for (std::thread& caller : callers) caller.join();
        EXPECT_EQ(socketsOn(kPort).size(), 1U);
        EXPECT_EQ(socketsOn(kSearchPort).size(), 1U);
        PELX_DeInitialize();
        EXPECT_TRUE(socketsOn(kPort).empty() && socketsOn(kSearchPort).empty());
    }
}

/// Whether the thread sleeps on the futex of that mutex.
bool waitsFor(pid_t thread, const pelx::Mutex& mutex) {
    long call = 0;
    std::string futex;
    std::ifstream("/proc/self/task/" + std::to_string(thread) + "/syscall") >> call >> futex;
    return call == SYS_futex && std::stoul(futex, nullptr, 16) == reinterpret_cast<uintptr_t>(&mutex);
}

// Another caller that opens the shared socket while a move to a new port fails waits for the move, and
// finds the old socket back: no socket of its own is opened only to be lost.
TEST(Sockets, AFailedMoveKeepsTheOldSocketAndLosesNoOtherCallersSocket) {
    const StartedCore core(kPort);
    const test::Resources before = test::Resources::now();
    std::thread opener;
    std::atomic<pid_t> thread = 0;
    std::atomic<bool> opened = false;
    tBeforeRefusedBind = [&] {
        opener = std::thread([&] {
            thread = gettid();
            EXPECT_EQ(PELX_OpenUDP_P2PSocket(), PELX_ER_NoERROR);
            opened = true;
        });
        EXPECT_TRUE(
            test::eventually([&] { return opened || (thread != 0 && waitsFor(thread, gP2PConnLock)); }));
    };
    {
        const pelx::ControlLock lock;
        EXPECT_EQ(MoveP2PSocketToNewPort(), PELX_ER_SOCKET_FAILED);
    }
    opener.join();

    EXPECT_EQ(gP2PLocalUdpPort, kPort);
    EXPECT_TRUE(before.restored());
    expectDataArrivesOn(core, kPort);
}

TEST(Sockets, ReInitMovesThePortForgetsTheNetworkAndLeavesSessionsWithoutAPath) {
    const StartedCore core(kPort);
    const WiredSession session(core);
    PELX_TCPRelayOnly_TurnOn();
    const sockaddr_in wan = lab::toAddress({"198.51.100.1", 1});
    addNatRecord(gNatTrack, test::addressOf({"198.51.100.2", 1}), wan);
    addNatRecord(gNatTrack, test::addressOf({"198.51.100.3", 1}), wan);
    ASSERT_NE(getMyNat(), NAT_UNKNOWN);

    ASSERT_EQ(PELX_ReInitSocket(0), PELX_ER_NoERROR);
    EXPECT_EQ(gbTcpRelayMode, 0);
    EXPECT_EQ(getMyNat(), NAT_UNKNOWN);
    EXPECT_EQ(session.write("lost"), PELX_ER_NO_PATH);
    EXPECT_TRUE(test::eventually([] { return socketsOn(kPort).empty(); }));
    expectDataArrivesOn(core, gP2PLocalUdpPort);
}

TEST(Sockets, ReopeningOnTheSamePortIsSafeUnderTrafficBothWays) {
    const StartedCore core(kPort);
    const WiredSession session(core);
    std::atomic<bool> done = false;
    std::thread traffic([&] {
        while (!done) {
            session.write("out");
            session.send(session.alive());
        }
    });
    for (int round = 0; round < 50; ++round) EXPECT_EQ(PELX_ReInitSocket(kPort), PELX_ER_NoERROR);
    done = true;
    traffic.join();
    EXPECT_TRUE(test::eventually([] { return socketsOn(kPort).size() == 1; }));
}

class LostSocket : public testing::TestWithParam<uint16_t> {};

TEST_P(LostSocket, IsOpenedAgainOnItsPort) {
    const test::LogCapture log;
    const StartedCore core(kPort);
    ASSERT_EQ(PELX_OpenUDP_LANSocket(), PELX_ER_NoERROR);
    const WiredSession session(core);

    // On the receive thread, where the library cannot be using the descriptor just then.
    static uint16_t lostPort;
    lostPort = GetParam();
    pelx::conn::post(gconnMgr, [](void*) { stealSocket(lostPort); });
    ASSERT_TRUE(log.waitFor("Call ReopenP2PSocket ret[0]"));
    EXPECT_EQ(session.write("lost"), PELX_ER_NO_PATH);
    expectDataArrivesOn(core, kPort);
    expectDataArrivesOn(core, kSearchPort);
}

INSTANTIATE_TEST_SUITE_P(Sockets, LostSocket, testing::Values(kPort, kSearchPort));

}  // namespace
