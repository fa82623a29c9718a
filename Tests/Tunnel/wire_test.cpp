// Hand-made peers that speak the tunnel's messages byte by byte to the library's other role.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Tunnel/tunnel_messages.h"
#include "Tunnel/tunnel_support.h"
#include "pelx/rdt.h"

namespace {

using namespace test;

constexpr uint16_t kServicePort = 18088;
constexpr uint16_t kRefusedPort = 18089;
constexpr uint16_t kMappedPort = 28088;
constexpr uint16_t kFloodPort = 18091;
constexpr uint16_t kSinkPort = 18092;
constexpr uint16_t kCountPort = 18093;
constexpr int32_t kWait = 20000;

bool writeAll(int32_t id, const std::vector<uint8_t>& bytes) {
    return RDT_Write(id, reinterpret_cast<const char*>(bytes.data()), static_cast<int32_t>(bytes.size())) ==
           static_cast<int32_t>(bytes.size());
}

/// The next whole message, header first; empty when the stream fails or stays silent.
std::vector<uint8_t> readMessage(int32_t id) {
    std::vector<uint8_t> message(4);
    const auto readInto = [&](size_t from) {
        for (size_t have = from; have < message.size();) {
            const int32_t got = RDT_Read(id, reinterpret_cast<char*>(message.data() + have),
                                         static_cast<int32_t>(message.size() - have), kWait);
            if (got <= 0) return false;
            have += static_cast<size_t>(got);
        }
        return true;
    };
    if (!readInto(0)) return {};
    message.resize(4 + (message[2] | message[3] << 8));
    return readInto(4) ? message : std::vector<uint8_t>{};
}

const std::vector<uint8_t> kEmptyLogin = {7, 0, 8, 0, 0, 7, 3, 4, 0, 0, 0, 0};

/// The server's side of a login that verifies ports, up to the agent's first port verification, which it
/// leaves unanswered.
void passLoginAndHoldTheVerdict(int32_t id) {
    EXPECT_EQ(readMessage(id), kEmptyLogin);
    ASSERT_TRUE(writeAll(id, {8, 0, 8, 0, 0, 0, 0, 0, 1, 0, 0, 0}));  // passed, ports verified
    const std::vector<uint8_t> request = readMessage(id);
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(request[0], 12);  // PORT_VERIFY_REQS
}

int32_t refuseOnePort(uint16_t port, const void*) {
    return port == kRefusedPort ? -1 : 0;
}

void echo(int fd) {
    uint8_t bytes[256];
    for (ssize_t got; (got = recv(fd, bytes, sizeof(bytes), 0)) > 0;) {
        if (!sendAll(fd, bytes, static_cast<size_t>(got))) return;
    }
}

/// The server's side of a login answered with a 4-byte body, as by a server that predates the verification
/// flags: its stream, or -1.
int32_t passAsAnOlderServer(int32_t sid, lab::Channel& parent) {
    EXPECT_GT(RDT_Initialize(), 0);
    parent.meet("listening");
    const int32_t id = RDT_Create(sid, kWait, kTunnelChannel);
    if (id < 0) return -1;
    EXPECT_EQ(readMessage(id), kEmptyLogin);
    return writeAll(id, {8, 0, 4, 0, 0, 0, 0, 0}) ? id : -1;
}

// A server that answers the login with a 4-byte body, as one that predates the verification flags: the
// agent takes it whole, verifies no port, and knows nothing of services.
TEST(TunnelWire, AnAgentTakesAShortLoginAnswerAsAnOlderServersPass) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const int32_t id = passAsAnOlderServer(sid, parent);
        ASSERT_GE(id, 0);
        parent.meet("done");
        RDT_Destroy(id);
        RDT_DeInitialize();
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    EXPECT_EQ(P2PTunnelAgent_ServiceMapping(pair.sid(), kMappedPort, "web"),
              TUNNEL_ER_SERVICE_VERIFY_DISABLED);
    EXPECT_GE(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort), 0);
    pair.peer().meet("done");
}

// The agent's stop while a mapping waits for the server's verdict on its port: the stop wakes the wait, and
// waits for the call before it frees what the call reads.
TEST(TunnelWire, TheAgentsStopEndsAMappingThatWaitsForItsVerdict) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        ASSERT_GT(RDT_Initialize(), 0);
        parent.meet("listening");
        const int32_t id = RDT_Create(sid, kWait, kTunnelChannel);
        ASSERT_GE(id, 0);
        ASSERT_NO_FATAL_FAILURE(passLoginAndHoldTheVerdict(id));
        parent.meet("asked");
        parent.meet("done");
        RDT_Abort(id);
        RDT_DeInitialize();
    });
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(4), 0);
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    auto mapping = std::async(std::launch::async, [&] {
        return P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort);
    });
    pair.peer().meet("asked");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));  // the verdict's 5 s
    EXPECT_LT(mapping.get(), 0);
    pair.peer().meet("done");
}

// A mapping that waits for the verdict on its port ends with its session, not with the verdict's 5 s.
TEST(TunnelWire, AMappingThatWaitsForItsVerdictEndsWithItsSession) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        ASSERT_GT(RDT_Initialize(), 0);
        parent.meet("listening");
        const int32_t id = RDT_Create(sid, kWait, kTunnelChannel);
        ASSERT_GE(id, 0);
        ASSERT_NO_FATAL_FAILURE(passLoginAndHoldTheVerdict(id));
        RDT_Abort(id);
        parent.meet("done");
        RDT_DeInitialize();
    });
    ASSERT_EQ(P2PTunnelSetConnectionOption(TUNNEL_CONNECT_MANUAL), 0);
    ASSERT_EQ(P2PTunnelAgentInitialize(4), 0);
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort), TUNNEL_ER_INVALID_SID);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    pair.peer().meet("done");
    EXPECT_EQ(P2PTunnelAgentDeInitialize(), 0);
}

// A setup that the server refuses on a channel number that carries a connection leaves that connection be.
TEST(TunnelWire, ARefusedSetupEndsNoConnectionOfItsNumber) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const LocalService service(kServicePort, echo);
        serveTunnel(sid, parent,
                    [] { ASSERT_EQ(P2PTunnelServer_Register_Port_Verify(refuseOnePort, nullptr), 0); });
    });
    ASSERT_GT(RDT_Initialize(), 0);
    pair.peer().meet("listening");
    const int32_t id = RDT_Create(pair.sid(), kWait, kTunnelChannel);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(writeAll(id, kEmptyLogin));
    const std::vector<uint8_t> answer = readMessage(id);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], 8);  // LOGIN_PASS
    ASSERT_TRUE(writeAll(id, setupFor(1, kServicePort)));
    ASSERT_TRUE(writeAll(id, {2, 1, 2, 0, 'a', 'b'}));
    EXPECT_EQ(readMessage(id), (std::vector<uint8_t>{2, 1, 2, 0, 'a', 'b'}));
    ASSERT_TRUE(writeAll(id, setupFor(1, kRefusedPort)));
    EXPECT_EQ(readMessage(id), (std::vector<uint8_t>{4, 1, 1, 0, 2}));  // DATA_CLOSE, refused
    ASSERT_TRUE(writeAll(id, {2, 1, 2, 0, 'c', 'd'}));
    EXPECT_EQ(readMessage(id), (std::vector<uint8_t>{2, 1, 2, 0, 'c', 'd'}));
    pair.peer().meet("done");
    RDT_Destroy(id);
    RDT_DeInitialize();
}

/// The flow-control messages of the tunnel, without a body.
constexpr uint8_t kPause = 5;
constexpr uint8_t kResume = 6;
constexpr uint8_t kWake = 7;

/// A gate that a local service's connections wait at until the test opens it.
class Gate {
public:
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

/// DATA on the channel: `size` payload bytes, at most one message's.
std::vector<uint8_t> dataFor(uint8_t channel, size_t size) {
    std::vector<uint8_t> data(4 + size, 0x5A);
    data[0] = 2;
    data[1] = channel;
    data[2] = static_cast<uint8_t>(size);
    data[3] = static_cast<uint8_t>(size >> 8);
    return data;
}

/// Reads to the end of the stream, keeping nothing.
void drain(int fd) {
    uint8_t bytes[65536];
    while (recv(fd, bytes, sizeof(bytes), 0) > 0) {
    }
}

uint32_t sendQueueOf(int32_t id) {
    st_RDT_Status status{};
    return RDT_Status_Check(id, &status) == 0 ? status.BufSizeInSendQueue : 0;
}

uint32_t receiveQueueOf(int32_t id) {
    st_RDT_Status status{};
    return RDT_Status_Check(id, &status) == 0 ? status.BufSizeInRecvQueue : 0;
}

/// The device's side of a channel whose service reads nothing until the test meets `point`.
void serveWhatReadsNothingUntil(int32_t sid, lab::Channel& parent, uint16_t port, const char* point) {
    Gate opens;
    const LocalService service(port, [&opens](int fd) {
        opens.pass();
        drain(fd);
    });
    serveTunnel(sid, parent, {}, false, [&] {
        parent.meet(point);
        opens.open();
    });
}

/// A hand-made agent's stream to the device, logged in: its ID, or -1.
int32_t loggedInStream(Pair& pair) {
    EXPECT_GT(RDT_Initialize(), 0);
    pair.peer().meet("listening");
    const int32_t id = RDT_Create(pair.sid(), kWait, kTunnelChannel);
    if (id < 0 || !writeAll(id, kEmptyLogin)) return -1;
    const std::vector<uint8_t> answer = readMessage(id);
    return !answer.empty() && answer[0] == 8 ? id : -1;  // LOGIN_PASS
}

// A device's local service that takes nothing for a while: the server's buffer of the channel grows past
// the pause threshold, and the agent is asked once to pause that channel, and nothing else; once the
// service reads, the channel is resumed. Each message names the channel whose backlog it is about.
TEST(TunnelWire, ABackedUpChannelPausesItsPeerOnceAndResumesItWhenItDrains) {
    constexpr uint8_t kChannel = 3;
    Pair pair([](int32_t sid, lab::Channel& parent) {
        serveWhatReadsNothingUntil(sid, parent, kServicePort, "paused");
    });
    const int32_t id = loggedInStream(pair);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(writeAll(id, setupFor(kChannel, kServicePort)));
    std::atomic<bool> paused{false};
    std::thread flooding([&] {
        const std::vector<uint8_t> data = dataFor(kChannel, 8192);
        while (!paused && writeAll(id, data)) {
        }
    });
    std::vector<uint8_t> message = readMessage(id);
    paused = true;
    flooding.join();
    EXPECT_EQ(message, (std::vector<uint8_t>{kPause, kChannel, 0, 0}));
    pair.peer().meet("paused");
    // While the channel drains, the peer may be let to send one more chunk; then it may send again.
    for (message = readMessage(id); message == std::vector<uint8_t>{kWake, kChannel, 0, 0};
         message = readMessage(id)) {
    }
    EXPECT_EQ(message, (std::vector<uint8_t>{kResume, kChannel, 0, 0}));
    pair.peer().meet("done");
    RDT_Destroy(id);
    RDT_DeInitialize();
}

// The agent reads nothing, so the device's stream towards it fills, from many channels at once, until its
// writes wait for room. The device must still answer, pause a channel whose service reads nothing, and carry
// a third channel's bytes: no control message waits for room, nor do the threads that write them, which
// also serve every other session. Past a bound of such answers the session ends.
TEST(TunnelWire, AStreamThatThePeerLeavesFullHoldsBackNoControlMessageNorOtherChannel) {
    constexpr uint8_t kFirstFlooding = 100;
    constexpr int kFloodingChannels = 64;
    constexpr uint8_t kSinking = 2;
    constexpr uint8_t kCounting = 3;
    constexpr uint64_t kCountedBytes = 100000;
    Pair pair([](int32_t sid, lab::Channel& parent) {
        Gate sinkOpens;
        std::atomic<uint64_t> counted{0};
        const LocalService flood(kFloodPort, [](int fd) {
            const std::vector<uint8_t> bytes(65536, 0xF1);
            while (sendAll(fd, bytes.data(), bytes.size())) {
            }
        });
        const LocalService sink(kSinkPort, [&](int fd) {
            sinkOpens.pass();
            drain(fd);
        });
        const LocalService count(kCountPort, [&](int fd) {
            uint8_t bytes[4096];
            for (ssize_t got; (got = recv(fd, bytes, sizeof(bytes), 0)) > 0;)
                counted += static_cast<uint64_t>(got);
        });
        serveTunnel(sid, parent, {}, false, [&] {
            parent.meet("agent full");
            // The device's only stream, whichever ID it has: once it holds more than 4 MiB, every write to
            // it waits for room.
            EXPECT_TRUE(eventually([] {
                for (int32_t stream = 0; stream < 128; ++stream) {
                    if (sendQueueOf(stream) > (4u << 20)) return true;
                }
                return false;
            }));
            parent.meet("device full");
            (void)eventually([&] { return counted >= kCountedBytes; });
            parent.send(counted.load());
            sinkOpens.open();
            parent.meet("asked");
            EXPECT_TRUE(eventually([&] { return P2PTunnel_LastIOTime(sid) == TUNNEL_ER_INVALID_SID; }));
            parent.meet("ended");
        });
    });
    const int32_t id = loggedInStream(pair);
    ASSERT_GE(id, 0);
    for (int i = 0; i < kFloodingChannels; ++i)
        ASSERT_TRUE(writeAll(id, setupFor(static_cast<uint8_t>(kFirstFlooding + i), kFloodPort)));
    RDT_Flush(id);
    // The receiver keeps up to 16 MiB unread, and then acknowledges no more.
    ASSERT_TRUE(eventually([&] { return receiveQueueOf(id) >= (15u << 20); }));
    pair.peer().meet("agent full");
    pair.peer().meet("device full");

    const std::vector<uint8_t> verify = {12, 0, 6, 0, 1, 0, 0x50, 0, 0, 0};  // PORT_VERIFY_REQS
    ASSERT_TRUE(writeAll(id, verify));
    ASSERT_TRUE(writeAll(id, setupFor(kSinking, kSinkPort)));
    // More than the loopback's buffers take: the device's backlog of the channel passes its threshold.
    const std::vector<uint8_t> chunk = dataFor(kSinking, 8192);
    for (int i = 0; i < 1280; ++i) ASSERT_TRUE(writeAll(id, chunk));
    ASSERT_TRUE(writeAll(id, setupFor(kCounting, kCountPort)));
    const std::vector<uint8_t> counting = dataFor(kCounting, 1000);
    for (uint64_t sent = 0; sent < kCountedBytes; sent += 1000) ASSERT_TRUE(writeAll(id, counting));
    RDT_Flush(id);
    EXPECT_EQ(pair.peer().receive<uint64_t>(), kCountedBytes);
    // Each answer holds a packet of its own until it is acknowledged: a peer that keeps asking while it
    // leaves the stream full loses its session, and the device holds no more.
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(writeAll(id, verify));
    RDT_Flush(id);
    pair.peer().meet("asked");
    pair.peer().meet("ended");
    RDT_Abort(id);
    pair.peer().meet("done");
    RDT_DeInitialize();
}

// A peer that goes on sending on a channel that it was asked to pause, whose service reads nothing, makes
// the device hold no more than the pause threshold and a margin: past it the channel ends.
TEST(TunnelWire, APeerThatIgnoresPauseLosesTheChannelPastTheMargin) {
    constexpr uint8_t kChannel = 4;
    constexpr uint64_t kMostBytes = uint64_t{96} << 20;
    Pair pair([](int32_t sid, lab::Channel& parent) {
        serveWhatReadsNothingUntil(sid, parent, kSinkPort, "closed");
    });
    const int32_t id = loggedInStream(pair);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(writeAll(id, setupFor(kChannel, kSinkPort)));
    std::atomic<bool> closed{false};
    std::thread flooding([&] {
        const std::vector<uint8_t> chunk = dataFor(kChannel, 8192);
        for (uint64_t sent = 0; !closed && sent < kMostBytes && writeAll(id, chunk); sent += 8192) {
        }
    });
    std::vector<uint8_t> message = readMessage(id);
    while (message.size() == 4 && (message[0] == kPause || message[0] == kResume || message[0] == kWake))
        message = readMessage(id);
    closed = true;
    flooding.join();
    EXPECT_EQ(message, (std::vector<uint8_t>{4, kChannel, 1, 0, 1}));  // DATA_CLOSE, socket error
    pair.peer().meet("closed");
    pair.peer().meet("done");
    RDT_Abort(id);
    RDT_DeInitialize();
}

// A peer that pauses a channel more often than a count of 8 bits holds, and never resumes it: the channel
// stays paused while another channel of the session carries on, and the peer's RESUME lets it read again.
TEST(TunnelWire, AChannelPausedAgainAndAgainStaysPausedUntilItsResume) {
    constexpr uint8_t kPaused = 1;
    constexpr uint8_t kFlowing = 2;
    // Each adds two to the count: so many come round to where a count of 8 bits began.
    constexpr int kPauses = 128;
    Pair pair([](int32_t sid, lab::Channel& parent) {
        Gate flowingSpeaks;
        Gate pausedSpeaks;
        Gate flowingSpeaksAgain;
        const auto speak = [](int fd, std::string_view text) {
            EXPECT_TRUE(sendAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        };
        const LocalService paused(kServicePort, [&](int fd) {
            pausedSpeaks.pass();
            speak(fd, "paused");
            // Its bytes wait in its socket before the other channel's come.
            flowingSpeaksAgain.open();
            drain(fd);
        });
        const LocalService flowing(kSinkPort, [&](int fd) {
            flowingSpeaks.pass();
            speak(fd, "flowing");
            flowingSpeaksAgain.pass();
            speak(fd, "again");
            drain(fd);
        });
        serveTunnel(sid, parent, {}, false, [&] {
            parent.meet("paused");
            flowingSpeaks.open();
            // Once the socket reader has read, and so looked again at which channels it may read.
            parent.meet("flowed");
            pausedSpeaks.open();
        });
    });
    const int32_t id = loggedInStream(pair);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(writeAll(id, setupFor(kPaused, kServicePort)));
    ASSERT_TRUE(writeAll(id, setupFor(kFlowing, kSinkPort)));
    for (int i = 0; i < kPauses; ++i) ASSERT_TRUE(writeAll(id, {kPause, kPaused, 0, 0}));
    // Answered once all before it has been taken.
    ASSERT_TRUE(writeAll(id, {12, 0, 6, 0, 1, 0, 0x50, 0, 0, 0}));  // PORT_VERIFY_REQS
    RDT_Flush(id);
    const std::vector<uint8_t> answer = readMessage(id);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], 13);  // PORT_VERIFY_RESP
    pair.peer().meet("paused");
    EXPECT_EQ(readMessage(id), (std::vector<uint8_t>{2, kFlowing, 7, 0, 'f', 'l', 'o', 'w', 'i', 'n', 'g'}));
    pair.peer().meet("flowed");
    EXPECT_EQ(readMessage(id), (std::vector<uint8_t>{2, kFlowing, 5, 0, 'a', 'g', 'a', 'i', 'n'}));
    ASSERT_TRUE(writeAll(id, {kResume, kPaused, 0, 0}));
    RDT_Flush(id);
    EXPECT_EQ(readMessage(id), (std::vector<uint8_t>{2, kPaused, 6, 0, 'p', 'a', 'u', 's', 'e', 'd'}));
    pair.peer().meet("done");
    RDT_Destroy(id);
    RDT_DeInitialize();
}

/// The three sizes of every TCP socket's send and receive buffers on the calling thread's host, for its
/// life; then those that were there.
class TcpBufferSizes {
public:
    explicit TcpBufferSizes(const char* sizes) : send_(swap(kSend, sizes)), receive_(swap(kReceive, sizes)) {}
    TcpBufferSizes(const TcpBufferSizes&) = delete;
    TcpBufferSizes& operator=(const TcpBufferSizes&) = delete;
    ~TcpBufferSizes() {
        swap(kSend, send_.c_str());
        swap(kReceive, receive_.c_str());
    }

private:
    static constexpr const char* kSend = "/proc/sys/net/ipv4/tcp_wmem";
    static constexpr const char* kReceive = "/proc/sys/net/ipv4/tcp_rmem";

    /// The sizes that were there.
    static std::string swap(const char* path, const char* sizes) {
        std::string was(64, '\0');
        if (FILE* file = std::fopen(path, "r")) {
            was.resize(std::fread(was.data(), 1, was.size(), file));
            std::fclose(file);
        }
        FILE* file = std::fopen(path, "w");
        EXPECT_NE(file, nullptr) << path;
        if (file != nullptr) {
            std::fputs(sizes, file);
            std::fclose(file);
        }
        return was;
    }

    std::string send_;
    std::string receive_;
};

/// What a local service that reads as fast as bytes come met: how much came, and how many times its socket,
/// once empty, stayed so for half the sender's round of 100 ms or longer.
struct Reading {
    uint64_t bytes = 0;
    uint32_t longWaits = 0;
};

Reading readAsTheyCome(int fd, uint64_t total) {
    constexpr auto kLongWait = 50ms;
    std::vector<uint8_t> bytes(65536);
    Reading reading;
    while (reading.bytes < total) {
        const ssize_t got = recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
        if (got > 0) {
            reading.bytes += static_cast<uint64_t>(got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) break;
        const auto emptied = std::chrono::steady_clock::now();
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, kWait) <= 0) break;
        if (std::chrono::steady_clock::now() - emptied >= kLongWait) ++reading.longWaits;
    }
    return reading;
}

// The device holds far more for a channel than its local socket takes, as the socket's buffers are small,
// and the agent sends nothing more. A service that reads as fast as bytes come finds its socket filled again
// each time it has made room, and not only at the sender's next round: half a round each time, as before,
// would be a long wait at nearly every filling.
TEST(TunnelWire, ASocketThatWasFullIsFilledAgainOnceItHasRoom) {
    constexpr uint8_t kChannel = 5;
    // Some eighty fillings of the small buffers, short of the pause threshold.
    constexpr uint64_t kBytes = 256u << 10;
    constexpr uint32_t kFewLongWaits = 10;
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const TcpBufferSizes small("4096 4096 4096");
        Gate reads;
        Gate read;
        Reading reading;
        const LocalService service(kSinkPort, [&](int fd) {
            reads.pass();
            reading = readAsTheyCome(fd, kBytes);
            read.open();
            drain(fd);
        });
        serveTunnel(sid, parent, {}, false, [&] {
            parent.meet("held");
            reads.open();
            read.pass();
            parent.send(reading);
        });
    });
    const int32_t id = loggedInStream(pair);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(writeAll(id, setupFor(kChannel, kSinkPort)));
    const std::vector<uint8_t> chunk = dataFor(kChannel, 8192);
    for (uint64_t sent = 0; sent < kBytes; sent += 8192) ASSERT_TRUE(writeAll(id, chunk));
    RDT_Flush(id);
    // All of it at the device, so that no more DATA wakes its sender.
    ASSERT_TRUE(eventually([&] { return sendQueueOf(id) == 0; }));
    pair.peer().meet("held");
    const auto reading = pair.peer().receive<Reading>();
    EXPECT_EQ(reading.bytes, kBytes);
    EXPECT_LT(reading.longWaits, kFewLongWaits);
    pair.peer().meet("done");
    RDT_Destroy(id);
    RDT_DeInitialize();
}

/// The state letter of the process, as the kernel shows it ('T' once stopped), or 0.
char stateOf(pid_t process) {
    const std::string path = "/proc/" + std::to_string(process) + "/stat";
    FILE* stat = std::fopen(path.c_str(), "r");
    if (stat == nullptr) return 0;
    char state = 0;
    // The name in parentheses may hold spaces: the state follows its closing one.
    char line[512] = {};
    if (std::fgets(line, sizeof(line), stat) != nullptr) {
        const char* end = std::strrchr(line, ')');
        if (end != nullptr && end[1] == ' ') state = end[2];
    }
    std::fclose(stat);
    return state;
}

// A peer that reads nothing lets the agent's stream fill until its writes wait for room. A connection that
// the mapping accepts then is still set up, and the mapping's stop, which waits for its accept thread, ends
// at once and not when the peer makes room.
TEST(TunnelWire, AMappingsStopEndsWhileItsSessionsStreamIsFull) {
    Pair pair([](int32_t sid, lab::Channel& parent) {
        const int32_t id = passAsAnOlderServer(sid, parent);
        ASSERT_GE(id, 0);
        // Past a few MiB unacknowledged the agent's writes wait for room; a device that stops whole, as a
        // frozen one would, makes none at all.
        EXPECT_TRUE(eventually([&] { return receiveQueueOf(id) >= (8u << 20); }));
        parent.send(getpid());
        raise(SIGSTOP);
        parent.meet("done");
        RDT_Abort(id);
        RDT_DeInitialize();
    });
    const Agent agent(pair.sid());
    pair.peer().meet("listening");
    ASSERT_EQ(P2PTunnelAgent_Attach_Connect(pair.sid(), kTunnelChannel, nullptr, 0, nullptr), pair.sid());
    const int32_t index = P2PTunnelAgent_PortMapping(pair.sid(), kMappedPort, kServicePort);
    ASSERT_GE(index, 0);
    const int flooding = connectTo(kMappedPort);
    ASSERT_GE(flooding, 0);
    std::thread flood([flooding] {
        const std::vector<uint8_t> bytes(65536, 0xF1);
        while (sendAll(flooding, bytes.data(), bytes.size())) {
        }
    });
    const auto device = pair.peer().receive<pid_t>();
    EXPECT_TRUE(eventually([device] { return stateOf(device) == 'T'; }));
    // The agent's only stream, whichever ID it has: past 4 MiB unacknowledged, every write waits for room.
    const bool full = eventually([] {
        for (int32_t stream = 0; stream < 128; ++stream) {
            if (sendQueueOf(stream) > (4u << 20)) return true;
        }
        return false;
    });
    EXPECT_TRUE(full);
    const int late = full ? connectTo(kMappedPort) : -1;
    EXPECT_GE(late, 0);
    EXPECT_TRUE(eventually([&] { return acceptedOn(kMappedPort, late); }));
    auto stopped = std::async(std::launch::async, [index] { P2PTunnelAgent_StopPortMapping(index); });
    EXPECT_TRUE(eventually([&] { return stopped.wait_for(0s) == std::future_status::ready; }));
    kill(device, SIGCONT);
    pair.peer().meet("done");
    stopped.wait();
    shutdown(flooding, SHUT_RDWR);
    flood.join();
    close(flooding);
    if (late >= 0) close(late);
}

}  // namespace
