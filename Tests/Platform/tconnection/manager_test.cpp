/*
 * Exercises the manager's thread itself: its sharing and end, its queue of posted work, its waits,
 * and connections or descriptors that vanish while in use. Tests bring about a state from within a
 * callback or through onManagerThread(), so that the change falls between two waits of that
 * thread. The fixture sets the longest time-out, so a lost wake-up shows as a failed expectation
 * and not as a mere delay. Several tests rely on the system handing out the lowest free descriptor
 * number, so opening anything extra in them can change what they prove.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "fixture.h"
#include "qova_fdset.h"

namespace test {
namespace {

using ConnectionManager = ConnectionTest;

TEST_F(ConnectionManager, IsSharedAndRunsUntilItsLastReferenceGoes) {
    TConnectionManager* second = nullptr;
    ASSERT_EQ(TConnManager_create(&second), 0);
    EXPECT_EQ(second, manager);
    (*second)->parent.decRef(second);
    // One of two references is gone by now; the job still runs because the fixture holds the
    // other.
    onManagerThread([] { EXPECT_GT(gPELXConnHdlrTS, 0); });
    endManager();
    EXPECT_EQ(gconnMgr, nullptr);
}

TEST_F(ConnectionManager, CallsTheBreakTimeCallbackAfterEveryQuietWait) {
    std::atomic<int> breaks{0};
    const auto start = std::chrono::steady_clock::now();
    onManagerThread([&] {
        (*manager)->setTimeout(manager, 30);
        (*manager)->registerBreakTimeCB(
            manager, [](TConnectionManager*, void* count) { ++*static_cast<std::atomic<int>*>(count); },
            &breaks);
    });
    EXPECT_TRUE(eventually([&] { return breaks >= 4; }));
    // Asks for three waits of 30 ms, one fewer than the four breaks counted, so the first break
    // may come early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    // The callback writes to a counter on this stack, so the thread has to end before the test
    // returns.
    endManager();
}

TEST_F(ConnectionManager, RunsWhatIsQueuedAndClosesWhatIsListedWhenItEnds) {
    Probe& left = udpServer();
    // Needs no atomic: the jobs run on the manager's thread, and the test reads the count after
    // that thread has ended.
    int runs = 0;
    for (int i = 0; i < 1000; ++i)
        conn::post(
            manager, [](void* count) { ++*static_cast<int*>(count); }, &runs);
    endManager();

    EXPECT_EQ(runs, 1000);
    EXPECT_EQ(descriptorOn(left.port), -1);
    // The probe still holds its reference, so these calls reach a living object without a
    // descriptor and get error codes.
    EXPECT_EQ(conn::sendTo(left.connection, kLoopback, htons(9), bytesIn("late")), -TERROR_EINVAL);
    EXPECT_EQ(conn::changeDistance(left.connection, 5), -TERROR_EBADF);
    EXPECT_EQ(left.setup(nullptr, 0), -TERROR_EBADF);
}

TEST_F(ConnectionManager, CanBeEndedFromItsOwnThread) {
    Probe& left = udpServer();
    // Drops the last reference on the very thread that is to end. That thread cannot wait for
    // itself, so the test polls the status instead of relying on the return of endManager().
    left.attach(left.connection, [&](auto...) { endManager(); });
    Peer(SOCK_DGRAM).sendTo(left.port, "end");
    EXPECT_TRUE(eventually([&] { return conn::status(left.connection) == CONN_STATUS_DISCONNECTED; }));
    EXPECT_EQ(gconnMgr, nullptr);
}

TEST_F(ConnectionManager, ConnectionDestroyedInItsOwnCallbackGetsNoMoreAndFreesItsPort) {
    Probe& server = udpServer();
    server.attach(server.connection, [&](auto...) { conn::destroy(manager, server.connection); });
    Peer peer(SOCK_DGRAM);
    // Sending from the manager's thread keeps it from reading in between: all three datagrams are
    // queued when the first is delivered, and its reaction destroys the connection with two still
    // unread.
    onManagerThread([&] {
        for (const char* text : {"first", "second", "third"}) peer.sendTo(server.port, text);
    });
    ASSERT_TRUE(eventually([&] { return !server.calls().empty(); }));
    conn::destroy(manager, server.connection);
    // Gives the thread another turn, in which a stray callback would show.
    onManagerThread();

    EXPECT_EQ(server.received(), "first");
    // Without address reuse, the bind succeeds only if the old socket has really been closed.
    EXPECT_EQ(make(CONN_TYPE_UDP, CONN_MODE_SERVER, CONN_OPTION_DONT_REUSEADDR).setup(nullptr, server.port),
              0);
}

TEST_F(ConnectionManager, DestroyWaitsForARunningReceiveCallback) {
    Probe& server = udpServer();
    std::atomic<bool> entered{false};
    server.attach(server.connection, [&](auto...) {
        entered = true;
        std::this_thread::sleep_for(100ms);
    });
    Peer(SOCK_DGRAM).sendTo(server.port, "slow");
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    conn::destroy(manager, server.connection);
    // The bytes are recorded after the reaction's sleep of 100 ms, so finding them right after
    // destroy() shows that it waited.
    EXPECT_EQ(server.received(), "slow");
}

TEST_F(ConnectionManager, CallbacksMayChangeEachOthersConnections) {
    Probe& first = udpServer();
    Probe& second = udpServer();
    // "go" reaches the first server, whose callback gives the second a new reaction and sends it
    // "on"; that reaction destroys the first and opens a third. The set of connections thus
    // changes while callbacks are being served.
    first.attach(first.connection, [&](auto...) {
        second.attach(second.connection, [&](auto...) {
            conn::destroy(manager, first.connection);
            udpServer();
        });
        conn::sendTo(first.connection, kLoopback, second.port, bytesIn("on"));
    });
    Peer(SOCK_DGRAM).sendTo(first.port, "go");
    EXPECT_TRUE(eventually([&] { return descriptorOn(first.port) == -1 && second.received() == "on"; }));
}

TEST_F(ConnectionManager, SendersThatOutliveAConnectionNeverReachItsDescriptorsNextOwner) {
    for (int round = 0; round < 20; ++round) {
        Probe& old = udpServer();
        std::atomic<int> sent{0};
        const auto sendUntilRefused = [&] {
            while (conn::sendTo(old.connection, kLoopback, htons(9), bytesIn("stale")) > 0) ++sent;
        };
        std::thread senders[] = {std::thread(sendUntilRefused), std::thread(sendUntilRefused)};
        // Makes sure that sending is under way when the connection is destroyed.
        EXPECT_TRUE(eventually([&] { return sent > 10; }));
        conn::destroy(manager, old.connection);
        pelx::Descriptor successor;
        // Opened on the manager's thread after the destroy, so that the socket is likely to get
        // the number just given up, while the senders may still be trying.
        onManagerThread([&] { successor.reset(socket(AF_INET, SOCK_DGRAM, 0)); });
        for (std::thread& sender : senders) sender.join();

        // A send would have bound it.
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        getsockname(successor.get(), reinterpret_cast<sockaddr*>(&address), &size);
        EXPECT_EQ(address.sin_port, 0);
    }
}

TEST_F(ConnectionManager, DescriptorClosedBehindItsBackIsReportedOnceAndForgotten) {
    Probe& victim = udpServer();
    Probe& bystander = udpServer();
    const int number = descriptorOn(victim.port);
    // Closed on the manager's thread, so the number goes between two waits and the next wait meets
    // a bad descriptor.
    onManagerThread([&] { close(number); });
    ASSERT_TRUE(eventually([&] { return victim.errors > 0; }));
    EXPECT_EQ(victim.error, CONN_ERR_UDP_BADF);

    // F_DUPFD gives the lowest free number from the given one upwards, so an equal result shows
    // that the number was free and now has a new owner.
    const pelx::Descriptor successor(fcntl(STDERR_FILENO, F_DUPFD, number));
    ASSERT_EQ(successor.get(), number);
    EXPECT_EQ(conn::sendTo(victim.connection, kLoopback, htons(9), bytesIn("x")), -TERROR_EBADF);
    conn::destroy(manager, victim.connection);
    Peer(SOCK_DGRAM).sendTo(bystander.port, "still served");
    EXPECT_TRUE(eventually([&] { return bystander.received() == "still served"; }));
    onManagerThread();
    // The number belongs to the successor, so neither the error report nor destroy() may have
    // closed it.
    EXPECT_NE(fcntl(number, F_GETFD), -1);
    EXPECT_EQ(victim.errors, 1);
}

/// The pipes and sockets that are open, such as the ends of the manager's wake-up pipe.
std::set<int> openChannels() {
    std::set<int> found;
    for (int fd = 0; fd < QOVA_FD_SETSIZE; ++fd) {
        struct stat status {};
        if (fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)))
            found.insert(fd);
    }
    return found;
}

TEST_F(ConnectionManager, WakeUpPipeClosedBehindItsBackIsReplacedWithoutASignal) {
    endManager();
    const std::set<int> before = openChannels();
    ASSERT_EQ(TConnManager_create(&manager), 0);
    (*manager)->setTimeout(manager, UINT32_MAX);
    std::vector<int> wakeEnds;
    std::ranges::set_difference(openChannels(), before, std::back_inserter(wakeEnds));
    ASSERT_EQ(wakeEnds.size(), 2U);
    // The set is sorted and Linux allots the read end of a pipe first, so the lower number is the
    // reader.
    const int reader = wakeEnds.front();
    onManagerThread([&] { close(reader); });
    // The thread can only tell the reader is gone while its number is free, so nothing is opened until it
    // has taken its next turn: this action's wake-up is lost with the reader, the failed wait runs it.
    onManagerThread();

    // Its setup wakes the thread, which must neither die of the write nor wait in vain from now on.
    Probe& server = udpServer();
    Peer(SOCK_DGRAM).sendTo(server.port, "served");
    ASSERT_TRUE(eventually([&] { return server.received() == "served"; }));
    Probe& later = udpServer();
    Peer(SOCK_DGRAM).sendTo(later.port, "woken");
    EXPECT_TRUE(eventually([&] { return later.received() == "woken"; }));
}

TEST_F(ConnectionManager, SocketBeyondTheDescriptorSetsFailsItsSetup) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // The usual soft limit may lie at or below the size of a descriptor set, and then no number
    // beyond it could be had.
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    std::vector<pelx::Descriptor> filler;
    // dup() takes the lowest free number, so when it returns QOVA_FD_SETSIZE or more, the lower
    // ones are in use and the server's socket must land beyond the set.
    do {
        ASSERT_TRUE(filler.emplace_back(dup(STDERR_FILENO)));
    } while (filler.back().get() < QOVA_FD_SETSIZE);

    Probe& server = make(CONN_TYPE_UDP, CONN_MODE_SERVER);
    EXPECT_EQ(server.setup(nullptr, 0), -TERROR_EMFILE);
    EXPECT_EQ(server.failure, CONN_ERR_UNKNOWN);
    EXPECT_EQ(server.successes, 0);
}

}  // namespace
}  // namespace test
