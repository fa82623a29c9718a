/*
 * Records what a connection reports and plays its other end, so that tests can act from outside
 * and compare. Probes gather the callbacks, peers are plain blocking sockets, and the test class
 * holds a reference to the manager, whose thread delivers received bytes. A test makes a probe,
 * sets it up, sends through a peer and polls with eventually() until the probe shows the outcome.
 * Two threads meet here, so recorded calls, the list of probes and the queue of accepted ones are
 * guarded by mutexes. Ports stay in network byte order.
 */
#include "fixture.h"

#include "qova_fdset.h"

namespace test {
namespace {

sockaddr_in addressOf(const char* ip, uint16_t port) {
    return {AF_INET, port, {inet_addr(ip)}};
}

// Gives 0 for a closed number, a file or an unbound socket: if getsockname() fails, the zeroed
// family does not match AF_INET.
uint16_t portOf(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return address.sin_family == AF_INET ? address.sin_port : 0;
}

}  // namespace

void Probe::attach(TConnection* to, Reaction reaction) {
    if (connection != to) connection = to;
    reaction_ = std::move(reaction);
    const auto receive = [](TConnection*, const char* ip, uint16_t from, char* bytes, int32_t size,
                            void* self) {
        auto& probe = *static_cast<Probe*>(self);
        const std::string held(bytes, size);
        // Runs without the lock, so a reaction may itself call calls(). The bytes are recorded
        // afterwards, so whoever finds them there knows that the reaction has finished.
        if (probe.reaction_) probe.reaction_(ip, from, held);
        const std::lock_guard lock(probe.mutex_);
        probe.calls_.push_back(held);
    };
    const auto fail = [](TConnection*, connErr_t code, void* self) {
        // Stored before the count goes up, so a test that has seen errors rise can read the code.
        static_cast<Probe*>(self)->error = code;
        ++static_cast<Probe*>(self)->errors;
    };
    conn::onReceive(to, receive, this);
    conn::onError(to, fail, this);
}

terror_t Probe::setup(const char* host, uint16_t toPort) {
    // The member is what gets passed on: after a setup with port 0, tests read the bound port from
    // it.
    port = toPort;
    return conn::setup(
        connection, host, port, [](TConnection*, void* self) { ++static_cast<Probe*>(self)->successes; },
        [](TConnection*, connErr_t code, void* self) { static_cast<Probe*>(self)->failure = code; }, this);
}

std::vector<std::string> Probe::calls() {
    const std::lock_guard lock(mutex_);
    return calls_;
}

std::string Probe::received() {
    std::string all;
    for (const std::string& call : calls()) all += call;
    return all;
}

Peer::Peer(int type, const char* ip) : socket_(socket(AF_INET, type, 0)) {
    const timeval patience{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
    setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    const sockaddr_in address = addressOf(ip, 0);
    EXPECT_EQ(bind(fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
}

uint16_t Peer::port() const {
    return portOf(fd());
}

void Peer::connectTo(uint16_t port) {
    const sockaddr_in address = addressOf(kLoopback, port);
    EXPECT_EQ(connect(fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
}

Peer Peer::accept() {
    return Peer(pelx::Descriptor(::accept(fd(), nullptr, nullptr)));
}

void Peer::sendTo(uint16_t port, std::string_view bytes) {
    const sockaddr_in to = addressOf(kLoopback, port);
    EXPECT_EQ(sendto(fd(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              std::ssize(bytes));
}

void Peer::send(std::string_view bytes) {
    EXPECT_EQ(::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL), std::ssize(bytes));
}

std::string Peer::read(size_t count) {
    std::string bytes(count, '\0');
    // A time-out or an error gives -1, which becomes 0, so the caller gets an empty string as it
    // would at the end of a stream.
    bytes.resize(std::max<ssize_t>(recv(fd(), bytes.data(), count, MSG_WAITALL), 0));
    return bytes;
}

bool Peer::seesTheEnd() {
    char byte = 0;
    // A time-out or reset gives -1 and an unread byte gives 1, so neither passes for an orderly
    // close.
    return recv(fd(), &byte, 1, 0) == 0;
}

int descriptorOn(uint16_t port) {
    // Tries each number that fits a descriptor set. Port 0 would match the first number that is no
    // bound IPv4 socket, so ask for real ports.
    for (int fd = 0; fd < QOVA_FD_SETSIZE; ++fd) {
        if (portOf(fd) == port) return fd;
    }
    return -1;
}

ConnectionTest::ConnectionTest() {
    EXPECT_EQ(TConnManager_create(&manager), 0);
    // No time-out comes to the rescue of a change that fails to wake the thread.
    (*manager)->setTimeout(manager, UINT32_MAX);
}

Probe& ConnectionTest::newProbe() {
    const std::lock_guard lock(mutex_);
    // A deque leaves its elements in place as it grows, so references handed out earlier stay
    // valid when the manager's thread adds a probe.
    return probes_.emplace_back();
}

Probe& ConnectionTest::make(connType_t type, connMode_t mode, connOptions_t options) {
    Probe& probe = newProbe();
    EXPECT_EQ(conn::create(manager, type, mode, probe.connection, options), 0);
    probe.attach(probe.connection);
    return probe;
}

Probe& ConnectionTest::udpServer() {
    Probe& server = make(CONN_TYPE_UDP, CONN_MODE_SERVER);
    EXPECT_EQ(server.setup(nullptr, 0), 0);
    return server;
}

void ConnectionTest::acceptOn(Probe& server, std::function<void(Probe&)> onAccept) {
    onAccept_ = std::move(onAccept);
    const auto accept = [](TConnection*, TConnection* accepted, void* self) {
        auto& test = *static_cast<ConnectionTest*>(self);
        Probe& probe = test.newProbe();
        probe.attach(accepted);
        // Called before the probe is queued, so awaitAccepted() returns a probe whose reaction is
        // done, and without the lock, which newProbe() would need again.
        if (test.onAccept_) test.onAccept_(probe);
        const std::lock_guard lock(test.mutex_);
        test.accepted_.push_back(&probe);
    };
    EXPECT_EQ(LinuxTConnection_registerAcceptCb(server.connection, accept, this), 0);
}

Probe& ConnectionTest::awaitAccepted() {
    const bool came = eventually([&] {
        const std::lock_guard lock(mutex_);
        return !accepted_.empty();
    });
    // A reference has to be returned, so the ASSERT macros, which return nothing, cannot be used.
    if (!came) throw std::runtime_error("no peer was accepted");
    const std::lock_guard lock(mutex_);
    Probe& first = *accepted_.front();
    accepted_.pop_front();
    return first;
}

void ConnectionTest::onManagerThread(std::function<void()> function) {
    std::atomic<bool> done{false};
    // Passed by address, so it must stay on this stack until the wait below has seen the flag,
    // which is set after the function returns.
    std::function<void()> job = [&] {
        function();
        done = true;
    };
    ASSERT_EQ(conn::post(
                  manager, [](void* info) { (*static_cast<std::function<void()>*>(info))(); }, &job),
              0);
    ASSERT_TRUE(eventually([&] { return done.load(); }));
}

void ConnectionTest::endManager() {
    // The member is cleared first, so the destructor's call does nothing after a test has already
    // ended the manager.
    if (manager != nullptr) TObject_decRef(std::exchange(manager, nullptr));
}

}  // namespace test
