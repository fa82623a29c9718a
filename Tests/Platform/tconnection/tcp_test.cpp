/*
 * Runs stream connections against plain loopback sockets: connecting and its failures, kept bytes,
 * messages larger than the socket takes, and servers with and without an accept callback.
 * connectClient() and peerOf() build the two kinds of link, with the manager's thread doing its
 * side in the background. The result of a send steers many tests: the full length means that the
 * message was taken, even if its tail goes out later; 0 means that an earlier tail is still
 * waiting and nothing was taken; a negative value is an error.
 */
#include <fcntl.h>
#include <sys/resource.h>

#include "fixture.h"

namespace test {
namespace {

class TcpConnection : public ConnectionTest {
protected:
    /// Connects `client`, and gives the other end.
    Peer connectClient() {
        Peer listener(SOCK_STREAM);
        listen(listener.fd(), 1);
        EXPECT_EQ(client.setup(kLoopback, listener.port()), 0);
        // The kernel completes the connection from the backlog, so success can be awaited before
        // accept() is called.
        EXPECT_TRUE(eventually([&] { return client.successes == 1; }));
        return listener.accept();
    }

    Probe& tcpServer() {
        Probe& server = make(CONN_TYPE_TCP, CONN_MODE_SERVER);
        EXPECT_EQ(server.setup(kLoopback, 0), 0);
        return server;
    }

    Probe& client = make(CONN_TYPE_TCP, CONN_MODE_CLIENT);
};

Peer peerOf(const Probe& server, std::string_view greeting) {
    Peer peer(SOCK_STREAM);
    peer.connectTo(server.port);
    // The server may not have accepted yet; the kernel holds the bytes until it does. An empty
    // greeting sends nothing.
    peer.send(greeting);
    return peer;
}

TEST_F(TcpConnection, RefusalIsReportedFromTheManagersThread) {
    // Bound but not listening, so the port stays reserved and a connection to it is refused.
    const Peer deaf(SOCK_STREAM);
    ASSERT_EQ(client.setup(kLoopback, deaf.port()), 0);
    ASSERT_TRUE(eventually([&] { return client.failure != 0; }));
    EXPECT_EQ(client.failure, -TERROR_ECONNREFUSED);
    EXPECT_EQ(conn::status(client.connection), CONN_STATUS_ERROR);
    EXPECT_EQ(client.successes, 0);
}

TEST_F(TcpConnection, FailuresKnownAtOnceAreReportedBeforeSetupReturns) {
    // The two dots enclose an empty label, which makes the name invalid.
    EXPECT_EQ(client.setup("no..such.invalid", htons(80)), -TERROR_EHOST_NOT_FOUND);
    EXPECT_EQ(client.failure, CONN_ERR_RESOLVING_NAME_FAILED);
    // TCP cannot connect to a multicast address, so the failure comes at once and no packet has to
    // be answered.
    EXPECT_EQ(client.setup("224.0.0.1", htons(80)), -TERROR_ENETUNREACH);
    EXPECT_EQ(client.failure, CONN_ERR_NETWORK_UNREACHABLE);
}

TEST_F(TcpConnection, KeptBytesComeBeforeTheNextOnesUntilTheBufferIsFull) {
    std::vector<terror_t> keeps;
    client.attach(client.connection, [&](const char*, uint16_t, std::string_view held) {
        // Dropping one byte more than is held must be refused and leave the bytes as they are, as
        // the exact contents compared below confirm.
        EXPECT_EQ(conn::ignoreRecvBytes(client.connection, static_cast<int32_t>(held.size()) + 1),
                  -TERROR_EINVAL);
        // Drops four bytes in the first call alone: "0123456789" becomes "456789", and these six
        // are kept.
        if (keeps.empty()) conn::ignoreRecvBytes(client.connection, 4);
        keeps.push_back(conn::keepRecvMessage(client.connection));
    });
    Peer peer = connectClient();
    peer.send("0123456789");
    ASSERT_TRUE(eventually([&] { return client.calls().size() == 1; }));
    // Six kept bytes and MAX_BUFF_SIZE - 6 new ones fill the buffer exactly, so "next" has to wait
    // for another read.
    const std::string filling(MAX_BUFF_SIZE - 6, 'f');
    peer.send(filling + "next");
    ASSERT_TRUE(eventually([&] { return client.calls().size() == 3; }));
    EXPECT_EQ(client.calls(), (std::vector<std::string>{"0123456789", "456789" + filling, "next"}));
    // The second call cannot keep a full buffer, as there would be no room to read into. Its bytes
    // are let go, and the third call starts with "next".
    EXPECT_EQ(keeps, (std::vector<terror_t>{0, -TERROR_ENOBUFS, 0}));
}

TEST_F(TcpConnection, PeersCloseIsReportedOnceAfterItsLastBytes) {
    Peer peer = connectClient();
    char ip[INET_ADDRSTRLEN];
    uint16_t port = 0;
    ASSERT_EQ(conn::getLocal(client.connection, ip, port), 0);
    EXPECT_STREQ(ip, kLoopback);
    EXPECT_NE(descriptorOn(port), -1);

    // A read that exactly fills the buffer is followed by one that finds nothing, which is no close.
    peer.send(std::string(MAX_BUFF_SIZE, 'a'));
    ASSERT_TRUE(eventually([&] { return client.received().size() == MAX_BUFF_SIZE; }));
    peer.send("bye");
    peer.close();
    ASSERT_TRUE(eventually([&] { return client.errors > 0; }));
    // Gives the thread another turn, in which a second report of the same close would show.
    onManagerThread();
    EXPECT_TRUE(client.received().ends_with("abye"));
    EXPECT_EQ(client.errors, 1);
    EXPECT_EQ(client.error, CONN_ERR_REMOTE_CLOSED);
    EXPECT_EQ(conn::status(client.connection), CONN_STATUS_DISCONNECTED);
}

TEST_F(TcpConnection, SendingToAPeerThatIsGoneFailsWithoutASignal) {
    Peer peer = connectClient();
    // The manager's thread is kept from noticing first.
    onManagerThread([&] {
        peer.close();
        // The first send after the close can still succeed, as the kernel learns of the closed end
        // from the answer to it. Hence the repetition until EPIPE comes.
        EXPECT_TRUE(eventually([&] { return client.send("anyone?") == -TERROR_EPIPE; }));
    });
}

TEST_F(TcpConnection, EndOfALargeMessageGoesOutByItselfAndHoldsOthersBack) {
    Peer peer = connectClient();
    // 16 MiB is more than the socket takes while nobody reads, so a tail stays with the
    // connection. The different last byte shows that this tail arrives.
    std::string large(16 << 20, 'a');
    large.back() = 'z';
    ASSERT_EQ(client.send(large), std::ssize(large));
    EXPECT_EQ(client.send("too soon"), 0);
    EXPECT_TRUE(peer.read(large.size()) == large);
}

TEST_F(TcpConnection, SlowReaderGetsEveryMessageWholeAndInOrderFromSeveralThreads) {
    constexpr int kSenders = 4;
    constexpr int kMessages = 15;
    constexpr size_t kBytes = 300'007;
    Peer peer = connectClient();
    char ip[INET_ADDRSTRLEN];
    uint16_t port = 0;
    conn::getLocal(client.connection, ip, port);
    // Linux doubles the value it is given, and 200,000 is still less than the 300,007 bytes of a
    // message, so tails are left over and other senders get refused.
    const int smallerThanAMessage = 100'000;
    setsockopt(descriptorOn(port), SOL_SOCKET, SO_SNDBUF, &smallerThanAMessage, sizeof(int));

    std::atomic<int> refusals{0};
    const auto sendAll = [&](int sender) {
        for (int i = 0; i < kMessages; ++i) {
            // The fill byte names sender and message: message 5 of sender 2 is 2 * 15 + 5 = 35,
            // and 35 / 15 and 35 % 15 give both back. The largest is 3 * 15 + 14 = 59, which fits
            // a char.
            const std::string message(kBytes, static_cast<char>(sender * kMessages + i));
            int32_t sent = 0;
            for (; (sent = client.send(message)) == 0; ++refusals) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(sent, std::ssize(message));
        }
    };
    std::vector<std::thread> senders;
    for (int sender = 0; sender < kSenders; ++sender) senders.emplace_back(sendAll, sender);
    // Reading starts after more than 20 refusals, so the senders have really been held back by
    // then.
    EXPECT_TRUE(eventually([&] { return refusals > 20; }));

    int next[kSenders] = {};
    for (int i = 0; i < kSenders * kMessages && !HasFailure(); ++i) {
        const std::string message = peer.read(kBytes);
        // Bytes of another message in between would differ from the first one.
        EXPECT_TRUE(message == std::string(kBytes, message[0]));
        const auto mark = static_cast<uint8_t>(message[0]);
        EXPECT_EQ(mark % kMessages, next[mark / kMessages]++);
    }
    // Comes before the joins: if the loop above stopped early, senders that keep getting 0 now get
    // an error and finish.
    conn::destroy(manager, client.connection);
    for (std::thread& sender : senders) sender.join();
    EXPECT_TRUE(peer.seesTheEnd());
}

TEST_F(TcpConnection, ServerWithoutAnAcceptCallbackServesOnePeerUntilItIsReset) {
    Probe& server = tcpServer();
    Peer first = peerOf(server, "first ");
    ASSERT_TRUE(eventually([&] { return server.received() == "first "; }));
    // The kernel accepts this peer into the backlog and holds its greeting, while the server stays
    // with the first.
    Peer second = peerOf(server, "second");
    first.send("again ");
    ASSERT_TRUE(eventually([&] { return server.received() == "first again "; }));
    EXPECT_EQ(server.send("one"), 3);
    EXPECT_EQ(first.read(3), "one");

    ASSERT_EQ((*manager)->resetConnection(manager, server.connection), 0);
    EXPECT_TRUE(first.seesTheEnd());
    // The reset frees the server for the waiting peer, whose greeting is delivered now. Each peer
    // served counts as a success, hence two in the end.
    ASSERT_TRUE(eventually([&] { return server.received() == "first again second"; }));
    EXPECT_EQ(server.send("two"), 3);
    EXPECT_EQ(second.read(3), "two");
    EXPECT_EQ(server.successes, 2);
}

TEST_F(TcpConnection, ServerWithAnAcceptCallbackGivesEachPeerAConnection) {
    Probe& server = tcpServer();
    acceptOn(server);
    Peer firstPeer = peerOf(server, "first");
    // Awaited before the second peer connects, so it is certain which probe belongs to which peer.
    Probe& first = awaitAccepted();
    Peer secondPeer = peerOf(server, "second");
    Probe& second = awaitAccepted();
    EXPECT_TRUE(eventually([&] { return first.received() == "first" && second.received() == "second"; }));
    // The listener hands its peers on and stays free for more, so its own status does not become
    // connected.
    EXPECT_EQ(conn::status(server.connection), CONN_STATUS_WAIT_FOR_CONN);

    firstPeer.close();
    EXPECT_TRUE(eventually([&] { return first.error == CONN_ERR_REMOTE_CLOSED; }));
    // More than the socket takes: one that blocked would never return.
    const std::string large(16 << 20, 'a');
    EXPECT_EQ(second.send(large), std::ssize(large));
    EXPECT_TRUE(secondPeer.read(large.size()) == large);
}

TEST_F(TcpConnection, BusySendersCannotHoldUpAReset) {
    Probe& server = tcpServer();
    // Never reads, so the buffers fill up and sends start to return 0.
    const Peer deaf = peerOf(server, "");
    ASSERT_TRUE(eventually([&] { return server.successes == 1; }));
    std::atomic<int> refusals{0};
    std::atomic<bool> givenUp{false};
    const auto sendUntilFailure = [&] {
        const std::string message(100'000, 'a');
        for (int32_t sent = 0; sent >= 0 && !givenUp; refusals += sent == 0 ? 1 : 0)
            sent = server.send(message);
    };
    std::vector<std::thread> senders(16);
    for (std::thread& sender : senders) sender = std::thread(sendUntilFailure);
    // The 16 threads retry without a pause, so by now they compete with the manager's thread for
    // the connection.
    EXPECT_TRUE(eventually([&] { return refusals > 10'000; }));

    (*manager)->resetConnection(manager, server.connection);
    const Peer next = peerOf(server, "");
    EXPECT_TRUE(eventually([&] { return server.successes == 2; }));
    // After the reset the senders may go on with the next peer, which does not read either, so no
    // error is certain to end them.
    givenUp = true;
    for (std::thread& sender : senders) sender.join();
}

TEST_F(TcpConnection, ListenerWithoutADescriptorRestsBetweenTriesAndThenAccepts) {
    Probe& server = tcpServer();
    Peer peer(SOCK_STREAM);
    rlimit usual{};
    getrlimit(RLIMIT_NOFILE, &usual);
    // A soft limit of 0 leaves open descriptors usable but allows no new ones. The peer's socket
    // therefore has to exist already, and accepting fails.
    const rlimit none{0, usual.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto start = std::chrono::steady_clock::now();
    peer.connectTo(server.port);
    peer.send("at last");
    EXPECT_TRUE(eventually([&] { return server.errors >= 3; }));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);

    // Three reports have two gaps between them, so this asks for rests of about 100 ms. The
    // waiting peer keeps the listener readable, and retries without a rest would be through almost
    // at once.
    EXPECT_GE(elapsed, 200ms);
    EXPECT_EQ(server.error, -TERROR_EMFILE);
    EXPECT_TRUE(eventually([&] { return server.received() == "at last"; }));
}

TEST_F(TcpConnection, ListenerWhoseNumberBecameAFileIsForgotten) {
    Probe& server = tcpServer();
    const pelx::Descriptor file(open("/dev/null", O_RDONLY));
    pelx::Descriptor successor;
    // dup2() puts the file in the listener's place in one step. The number stays valid for
    // waiting, and what fails is using it as a socket.
    onManagerThread([&] { successor.reset(dup2(file.get(), descriptorOn(server.port))); });
    EXPECT_TRUE(eventually([&] { return server.error == CONN_ERR_UDP_BADF; }));
    EXPECT_EQ(server.errors, 1);
    endManager();
    // The number now belongs to the test, so the ending manager must not have closed it.
    EXPECT_NE(fcntl(successor.get(), F_GETFD), -1);
}

TEST_F(TcpConnection, AcceptCallbackMayTurnThePeerAway) {
    Probe& server = tcpServer();
    acceptOn(server, [&](Probe& accepted) { conn::destroy(manager, accepted.connection); });
    EXPECT_TRUE(peerOf(server, "").seesTheEnd());
    // The probe is queued even though its reaction destroyed the connection. Its reference keeps
    // the object, so the send fails with a code.
    EXPECT_EQ(awaitAccepted().send("stay"), -TERROR_EINVAL);
}

}  // namespace
}  // namespace test
