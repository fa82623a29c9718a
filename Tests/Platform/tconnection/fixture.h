// A running connection manager, connections that note what happens to them, and plain sockets as peers.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Support/waiting.h"
#include "TConnectionManager.h"
#include "scope.h"

namespace test {

namespace conn = pelx::conn;

inline constexpr char kLoopback[] = "127.0.0.1";

inline pelx::Bytes bytesIn(std::string_view text) {
    return pelx::bytesAt(text.data(), text.size());
}

/// A connection with all its callbacks set.
class Probe {
public:
    using Reaction = std::function<void(const char* ip, uint16_t port, std::string_view held)>;

    void attach(TConnection* to, Reaction reaction = nullptr);
    terror_t setup(const char* host, uint16_t toPort);
    int32_t send(std::string_view message) { return conn::send(connection, bytesIn(message)); }

    /// What each call of the receive callback was given.
    std::vector<std::string> calls();
    std::string received();

    pelx::ConnectionRef connection;
    uint16_t port = 0;
    std::atomic<int> successes{0};
    std::atomic<int> failure{0};
    std::atomic<int> errors{0};
    std::atomic<int> error{0};

private:
    Reaction reaction_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

/// A blocking socket on the loopback address, whose reads give up after kPatience.
class Peer {
public:
    explicit Peer(int type, const char* ip = kLoopback);

    int fd() const { return socket_.get(); }
    uint16_t port() const;
    void connectTo(uint16_t port);
    Peer accept();
    void sendTo(uint16_t port, std::string_view bytes);
    void send(std::string_view bytes);

    /// One datagram; or that many bytes of a stream, fewer at its end.
    std::string read(size_t count);
    bool seesTheEnd();
    void close() { socket_.reset(); }

private:
    explicit Peer(pelx::Descriptor socket) : socket_(std::move(socket)) {}

    pelx::Descriptor socket_;
};

/// The lowest descriptor that is bound to the port, or -1.
int descriptorOn(uint16_t port);

class ConnectionTest : public testing::Test {
protected:
    ConnectionTest();
    ~ConnectionTest() override { endManager(); }

    Probe& newProbe();
    Probe& make(connType_t type, connMode_t mode, connOptions_t options = CONN_OPTION_DEFAULT);
    Probe& udpServer();

    /// Gives each peer that the server accepts a probe.
    void acceptOn(Probe& server, std::function<void(Probe&)> onAccept = nullptr);
    Probe& awaitAccepted();

    /// Returns once everything queued so far has been applied, and the function has run on the thread.
    void onManagerThread(std::function<void()> function = [] {});
    void endManager();

    TConnectionManager* manager = nullptr;

private:
    std::mutex mutex_;
    std::deque<Probe> probes_;
    std::deque<Probe*> accepted_;
    std::function<void(Probe&)> onAccept_;
};

}  // namespace test
