// The far end of one reliable stream, for the stream and tunnel targets: a session wired to the sink, the
// stream's datagrams as the peer sends them inside session data packets scrambled as a peer scrambles them,
// and the waits for the library's threads, which run beside the fuzzing thread that calls all of this.
#pragma once

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core_internal.h"
#include "fuzz_support.h"
#include "stream/stream.h"

namespace fuzz::stream {

/// How far an input has let time pass, in microseconds; never back, so that one input does
/// not leave the next with timers that lie in its future.
inline std::atomic<int64_t> gShiftUs{0};

inline void shiftClock(std::chrono::milliseconds by) {
    gShiftUs += std::chrono::microseconds(by).count();
}

/// Waits for a state of the library that no event of its own announces to an outsider. The library's
/// threads get there in microseconds; a wait that runs out means that they did not.
template <class Test>
bool waitUntil(Test test, std::chrono::milliseconds patience = std::chrono::milliseconds(2000)) {
    const auto end = std::chrono::steady_clock::now() + patience;
    while (!test()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return true;
}

/// A datagram of the stream as the peer's library builds it, to the stream whose own index is `index`.
inline std::vector<uint8_t> datagram(uint8_t type, U64 id, uint8_t index, pelx::Bytes body = {}) {
    RDTPacketHead_t head{pelx::rdt::kMagicWords, type, pelx::rdt::kRevision, 0, id, 1, index, 0};
    head.Size = static_cast<uint16_t>(body.size());
    std::vector<uint8_t> bytes(pelx::rdt::kHeaderBytes + body.size());
    pelx::ByteWriter out(bytes);
    pelx::rdt::writeHeader(out, head);
    out.append(body);
    return bytes;
}

/// One session wired to the sink and the peer's end of the stream on one of its channels. The stream itself
/// is the library's: a create on its own thread, or the tunnel's.
class StreamPeer {
public:
    StreamPeer(const Wiring& wiring, uint8_t channel)
        : wiring_(wiring), channel_(channel), sid_(wireSession(wiring)) {}
    StreamPeer(const StreamPeer&) = delete;
    StreamPeer& operator=(const StreamPeer&) = delete;
    ~StreamPeer() { endSession(sid_); }

    int32_t sid() const { return sid_; }
    uint8_t channel() const { return channel_; }

    /// Bytes of the channel as the peer sends them: one session data packet through the socket's callback.
    void send(pelx::Bytes bytes) const { deliver(sessionData(wiring_, channel_, bytes)); }
    void send(const std::vector<uint8_t>& bytes) const { send(pelx::Bytes(bytes)); }

    /// The RDT ID of the stream that the library made on the pair, once it has one.
    int32_t awaitStream() {
        int32_t id = -1;
        waitUntil([&] {
            const pelx::Lock lock(pelx::rdt::globalLock());
            if (gRDTInfo == nullptr) return false;
            id = pelx::rdt::__RDTInfo_Search(sid_, channel_);
            if (id < 0 || gRDTInfo[id].stream == nullptr) return false;
            ownIndex_ = gRDTInfo[id].nSpecificID;
            return true;
        });
        return id;
    }

    /// The index that the peer's messages name, learnt by awaitStream().
    uint8_t ownIndex() const { return ownIndex_; }

    /// A heartbeat of the peer's stream and the answer to one of the library's, which see a create through.
    void greet() {
        send(datagram(RDT_MSG_HEARTBIT, pelx::rdt::kFirstId, kPeerIndex));
        send(datagram(RDT_MSG_HEARTBIT_ACK, pelx::rdt::kFirstId, ownIndex_));
    }

    /// Waits until the library's create of stream `id` has returned, as it does once greeted: a datagram
    /// that came before would find a stream not yet established.
    bool awaitCreated(int32_t id) const {
        return waitUntil([&] {
            const pelx::Lock lock(pelx::rdt::globalLock());
            const pelx::rdt::Stream* stream = gRDTInfo[id].stream;
            return stream == nullptr || stream->bCreated != 0;
        });
    }

    /// The next DATA of the peer's sequence.
    void sendData(pelx::Bytes payload) {
        send(datagram(RDT_MSG_DATA, nextDataId_, ownIndex_, payload));
        nextDataId_ = pelx::rdt::nextId(nextDataId_);
    }
    /// Bytes of the stream, cut into packets as the peer's library cuts them.
    void sendStream(pelx::Bytes bytes) {
        do {
            const size_t piece = std::min<size_t>(bytes.size(), pelx::rdt::kMaxPayloadBytes);
            sendData(bytes.first(piece));
            bytes = bytes.subspan(piece);
        } while (!bytes.empty());
    }
    /// One identifier goes missing: what follows lies beyond a gap.
    void skipData() { nextDataId_ = pelx::rdt::nextId(nextDataId_); }
    U64 nextDataId() const { return nextDataId_; }

    /// Returns once the stream's receive thread has taken all that was sent and let go of the lock, or
    /// has stopped taking anything.
    void settle() const {
        const auto taken = [&] {
            if (channelDrained(sid_, channel_)) return true;
            const pelx::Lock lock(pelx::rdt::globalLock());
            const int32_t id = gRDTInfo != nullptr ? pelx::rdt::__RDTInfo_Search(sid_, channel_) : -1;
            return id < 0 || gRDTInfo[id].stream == nullptr || gRDTInfo[id].stream->bStopRecvThread;
        };
        if (!waitUntil(taken)) std::abort();  // a receive thread that takes nothing more, yet goes on
        const pelx::Lock lock(pelx::rdt::globalLock());
    }

    /// The peer's own stream index, which its heartbeats announce.
    static constexpr uint8_t kPeerIndex = 77;

private:
    Wiring wiring_;
    uint8_t channel_;
    int32_t sid_;
    uint8_t ownIndex_ = 0;
    U64 nextDataId_ = pelx::rdt::kFirstId;
};

/// A TCP service on the loopback, for the process's life: it greets each connection, then closes it, so
/// that a tunnel channel sees bytes, their end, and a peer that has gone.
class LocalService {
public:
    explicit LocalService(uint16_t port) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in local{
            .sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(INADDR_LOOPBACK)}};
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            listen(listener_, 64) != 0) {
            std::abort();
        }
        std::thread([this] { serve(); }).detach();
    }

private:
    void serve() const {
        static constexpr char kGreeting[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi";
        for (;;) {
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ::send(connection, kGreeting, sizeof kGreeting - 1, MSG_NOSIGNAL);
            close(connection);
        }
    }

    int listener_ = -1;
};

}  // namespace fuzz::stream

/// The clock seams: the library reads the time of day here, and the clock of its timers below.
extern "C" int gettimeofday(timeval* now, void* /*zone*/) noexcept {
    const auto real = std::chrono::system_clock::now().time_since_epoch();
    const int64_t shifted = std::chrono::duration_cast<std::chrono::microseconds>(real).count() +
                            fuzz::stream::gShiftUs.load(std::memory_order_relaxed);
    *now = {shifted / 1'000'000, shifted % 1'000'000};
    return 0;
}

extern "C" int clock_gettime(clockid_t clock, timespec* now) noexcept {
    if (syscall(SYS_clock_gettime, clock, now) != 0) return -1;
    if (clock != CLOCK_BOOTTIME) return 0;
    const int64_t us = int64_t{now->tv_sec} * 1'000'000 + now->tv_nsec / 1000 +
                       fuzz::stream::gShiftUs.load(std::memory_order_relaxed);
    *now = {static_cast<time_t>(us / 1'000'000), static_cast<long>(us % 1'000'000 * 1000)};
    return 0;
}
