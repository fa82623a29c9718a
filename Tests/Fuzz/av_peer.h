// The AV targets' peer: a session in the core whose far end is the fuzzer. The library's side runs its
// real start, read thread and sender; the fuzzer's datagrams reach it as the session's data packets through
// the shared socket's receive callback, and what the library writes goes to the sink. The fuzzing thread
// drives it; a thread of its own runs the blocking start.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "fuzz_support.h"
#include "message/login.h"
#include "pelx/av.h"
#include "session/read_thread.h"

namespace fuzz::av {

inline constexpr uint8_t kChannel = 3;
inline constexpr char kAccount[] = "admin";
inline constexpr char kPassword[] = "fuzz-secret";
inline constexpr char kIdentity[] = "fuzz-identity";
inline constexpr char kToken[] = "fuzz-token";

/// The side that the library plays.
enum class Side : uint8_t { server, client };

inline Wiring wiringFor(Side side) {
    return {side == Side::server ? CHARA_PELX_DEVICE : CHARA_PELX_CLIENT,
            pelx::kPathP2P,
            {0x0A0B0C0D, 0x01020304, RANDOM_ID_64_BYTES},
            0x0B0C};
}

/// The core and the module, once for the process.
inline void prepare() {
    static const bool prepared = [] {
        startCore();
        return avInitialize(4) >= 0;
    }();
    if (!prepared) std::abort();
}

inline int32_t passwordOf(const char* account, char* password, uint32_t size) {
    if (std::strcmp(account, kAccount) != 0) return -1;
    std::snprintf(password, size, "%s", kPassword);
    return 0;
}

inline int32_t tokenOf(const char* identity, char* token, uint32_t size) {
    if (std::strcmp(identity, kIdentity) != 0) return -1;
    std::snprintf(token, size, "%s", kToken);
    return 0;
}

/// What a server start needs beside the callbacks; the requests' target adds its callbacks.
inline AVServStartInConfig serverConfig(int32_t sid, int32_t resend) {
    AVServStartInConfig in{};
    in.cb = sizeof in;
    in.pelx_session_id = static_cast<uint32_t>(sid);
    in.pelx_channel_id = kChannel;
    in.timeout_sec = 5;
    in.server_type = 1;
    in.resend = resend;
    in.security_mode = AV_SECURITY_SIMPLE;
    in.password_auth = passwordOf;
    in.token_auth = tokenOf;
    return in;
}

struct ClientLogin {
    const char* account = kAccount;
    const char* secret = kPassword;
    AvAuthType authType = AV_AUTH_PASSWORD;
    int32_t resend = 1;
};

/// One AV connection for one input: its session, the start on its own thread, and at the end the stop.
class Peer {
public:
    Peer(Side side, const AVServStartInConfig& server, const Wiring& wiring) : side_(side), wiring_(wiring) {
        sid_ = wireSession(wiring_);
        AVServStartInConfig in = server;
        in.pelx_session_id = static_cast<uint32_t>(sid_);
        start_ = std::thread([this, in] {
            AVServStartOutConfig out{};
            out.cb = sizeof out;
            finish(avServStartEx(&in, &out));
        });
        awaitChannel();
    }

    Peer(Side side, const ClientLogin& login, const Wiring& wiring) : side_(side), wiring_(wiring) {
        sid_ = wireSession(wiring_);
        start_ = std::thread([this, login] {
            AVClientStartInConfig in{};
            in.cb = sizeof in;
            in.pelx_session_id = static_cast<uint32_t>(sid_);
            in.pelx_channel_id = kChannel;
            in.timeout_sec = 5;
            in.account_or_identity = login.account;
            in.password_or_token = login.secret;
            in.resend = login.resend;
            in.security_mode = AV_SECURITY_SIMPLE;
            in.auth_type = login.authType;
            AVClientStartOutConfig out{};
            out.cb = sizeof out;
            finish(avClientStartEx(&in, &out));
        });
        awaitChannel();
    }

    Peer(Side side, const AVServStartInConfig& server) : Peer(side, server, wiringFor(side)) {}
    Peer(Side side, const ClientLogin& login) : Peer(side, login, wiringFor(side)) {}

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    ~Peer() {
        // The session's end wakes the read thread at once, and a start that waits with it, where a stop or an
        // exit alone would wait for the thread's read to time out.
        endSession(sid_);
        if (!started_.load())
            side_ == Side::server ? avServExit(sid_, kChannel) : avClientExit(sid_, kChannel);
        start_.join();
        if (index_ >= 0) side_ == Side::server ? avServStop(index_) : avClientStop(index_);
    }

    /// Hands the library one datagram from the peer, and returns once its read thread has handled it. Once
    /// the thread takes no more, because it has ended, nothing more is sent.
    void send(pelx::Bytes datagram, PELXDataType kind = PELX_SIMPLE_DATA) {
        if (deaf_ || datagram.empty()) return;  // the core queues no empty datagram
        const uint32_t seen = pelx::av::avProgress().notices();
        deliver(sessionData(wiring_, kChannel, datagram, kind));
        awaitHandled(seen);
    }

    /// The AV index once the start has answered one; else negative.
    int32_t index() const { return started_.load() ? index_ : -1; }
    /// Whether the start has returned, with an index or an error.
    bool startEnded() const { return started_.load(); }
    /// Waits a little for the start to end, as it does once the read thread has accepted a login.
    int32_t awaitIndex() {
        const pelx::Deadline deadline = pelx::Deadline::afterMs(kPatienceMs);
        while (!started_.load() && !deadline.passed()) {
            pelx::av::avProgress().waitForNotice(pelx::av::avProgress().notices(),
                                                 pelx::Deadline::afterMs(1));
        }
        return index();
    }

    int32_t sid() const { return sid_; }
    Side side() const { return side_; }

private:
    /// Long enough for a read thread that competes with the sender, short enough that an input that the
    /// library ignores costs little.
    static constexpr uint32_t kPatienceMs = 200;
    static constexpr uint32_t kDropMs = 3;

    void finish(int32_t result) {
        index_ = result;
        started_ = true;
        pelx::av::avProgress().notify();
    }

    /// The start turns the channel on; until then a datagram would be dropped.
    void awaitChannel() {
        const pelx::Deadline deadline = pelx::Deadline::afterMs(kPatienceMs * 5);
        while (!channelOn() && !started_.load() && !deadline.passed()) std::this_thread::yield();
    }

    bool channelOn() const {
        const pelx::Lock lock(gSessionLock);
        const SESSION_INFO* session = pelx::sessionAt(sid_);
        return session != nullptr && session->channels[kChannel].ChON_OFF;
    }

    /// The read thread empties the queue, then handles the datagram and announces that it has. A datagram
    /// that it drops announces nothing, so an empty queue ends the wait soon in any case.
    void awaitHandled(uint32_t seen) {
        const pelx::Deadline deadline = pelx::Deadline::afterMs(kPatienceMs);
        std::optional<pelx::Deadline> drained;
        while (!deadline.passed()) {
            const uint32_t now = pelx::av::avProgress().notices();
            if (channelDrained(sid_, kChannel)) {
                if (now != seen) return;
                if (!drained) drained = pelx::Deadline::afterMs(kDropMs);
                if (drained->passed()) return;
            }
            pelx::av::avProgress().waitForNotice(now, pelx::Deadline::afterMs(1));
        }
        deaf_ = true;
    }

    Side side_;
    Wiring wiring_;
    int32_t sid_ = -1;
    int32_t index_ = -1;
    std::atomic<bool> started_{false};
    bool deaf_ = false;
    std::thread start_;
};

// --- Seeds

/// A client's login as the packet engine or the frame path takes it.
inline std::vector<uint8_t> login(const ClientLogin& how = {}, AV_OP_CODE opCode = OPCODE_AV_LOGIN) {
    std::vector<uint8_t> out(PELX_MAX_PACKET_SIZE);
    pelx::av::LoginFields fields;
    fields.opCode = opCode;
    fields.serial = 7;
    fields.account = how.account;
    fields.secret = how.secret;
    fields.resend = how.resend != 0;
    fields.authType = how.authType;
    out.resize(pelx::av::writeLogin(out, fields));
    return out;
}

/// A datagram as an older peer writes it: both heads carry the version in bytes 2 and 3.
inline std::vector<uint8_t> withVersion(std::vector<uint8_t> datagram, uint16_t version) {
    if (datagram.size() >= 4) std::memcpy(datagram.data() + 2, &version, sizeof version);
    return datagram;
}

/// The server's answer that accepts a client's login.
inline std::vector<uint8_t> loginAnswer(AV_OP_CODE opCode, pelx::av::LoginPath path, bool resend = true) {
    AVPacketHead head{};
    const std::vector<uint8_t> asked = login();
    std::memcpy(&head, asked.data(), sizeof head);
    std::vector<uint8_t> out(PELX_MAX_PACKET_SIZE);
    pelx::av::LoginAnswerFields fields;
    fields.opCode = opCode;
    fields.serverType = 1;
    fields.resend = resend;
    fields.path = path;
    GetOpCodeSupportCurrent(&fields.ability);
    out.resize(pelx::av::writeLoginAnswer(out, head, fields));
    return out;
}

}  // namespace fuzz::av

namespace fuzz::av {

/// An application call that waits for the peer (an IO-control send, a clean, a reset, a request) runs
/// here, one at a time, so that the fuzzer can answer it. The connection's stop ends the wait; declare
/// this before the Peer, so that it joins after the stop.
class Blocking {
public:
    Blocking() = default;
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;
    ~Blocking() {
        if (thread_.joinable()) thread_.join();
    }

    /// Starts the call unless one still runs.
    template <class Call>
    void run(Call call) {
        if (running_.load()) return;
        if (thread_.joinable()) thread_.join();
        running_ = true;
        thread_ = std::thread([this, call] {
            call();
            running_ = false;
        });
    }

private:
    std::atomic<bool> running_{false};
    std::thread thread_;
};

/// The first byte of an input's first message: how the connection is made.
enum Setup : uint8_t {
    kLibraryServer = 0,
    kLibraryClient = 1,
    kNoResend = 2,
    kNoFec = 4,
};

/// The setup byte of an input, given its first message; an empty one sets up the defaults.
inline uint8_t setupOf(const Message& first) {
    return first.bytes.empty() ? 0 : first.bytes[0];
}

/// A connection whose login the harness has made, so that the input begins after it: a client's logins
/// towards a library server, a server's answer towards a library client.
/// A version other than 0 is the peer's head version.
inline void logIn(Peer& peer, bool resend, uint16_t version = 0) {
    const auto as = [version](std::vector<uint8_t> datagram) {
        return version == 0 ? datagram : withVersion(std::move(datagram), version);
    };
    if (peer.side() == Side::server) {
        const ClientLogin how{kAccount, kPassword, AV_AUTH_PASSWORD, resend ? 1 : 0};
        peer.send(as(login(how, OPCODE_AV_LOGIN)));
        if (resend) peer.send(as(login(how, OPCODE_AV_LOGIN_1)));
    } else {
        peer.send(as(loginAnswer(OPCODE_AV_LOGIN_1_RESP, pelx::av::LoginPath::packet, resend)));
    }
    peer.awaitIndex();
}

/// A message with this bit in its selector is an application call, not a datagram.
inline constexpr uint8_t kCall = 0x80;

/// A size taken from the front of a call's bytes, within limits that a caller might well pass.
inline int32_t sizeFrom(pelx::Bytes bytes, size_t at, int32_t most) {
    const auto value = pelx::ByteReader(bytes.subspan(std::min(at, bytes.size()))).readPadded<uint16_t>();
    return value == 0 ? most : std::min<int32_t>(value, most);
}

inline void receiveFrame(int32_t index, pelx::Bytes bytes) {
    std::vector<char> data(static_cast<size_t>(sizeFrom(bytes, 0, 256 * 1024)));
    std::vector<char> info(static_cast<size_t>(sizeFrom(bytes, 2, 1024)));
    int32_t actual = 0, expected = 0, infoSize = 0;
    uint32_t frame = 0;
    avRecvFrameData2(index, data.data(), static_cast<int32_t>(data.size()), &actual, &expected, info.data(),
                     static_cast<int32_t>(info.size()), &infoSize, &frame);
}

inline void receiveAudio(int32_t index, pelx::Bytes bytes) {
    std::vector<char> data(static_cast<size_t>(sizeFrom(bytes, 0, 8192)));
    std::vector<char> info(static_cast<size_t>(sizeFrom(bytes, 2, 1024)));
    uint32_t frame = 0;
    avRecvAudioData(index, data.data(), static_cast<int32_t>(data.size()), info.data(),
                    static_cast<int32_t>(info.size()), &frame);
}

inline void receiveIo(int32_t index, pelx::Bytes bytes) {
    std::vector<char> data(static_cast<size_t>(sizeFrom(bytes, 0, 128 * 1024)));
    uint32_t type = 0;
    avRecvIOCtrl(index, &type, data.data(), static_cast<int32_t>(data.size()), 0);
}

/// The application's side, as a message with kCall asks. Calls that wait for the peer run on `blocking`.
inline void call(Peer& peer, Blocking& blocking, const Message& message) {
    const int32_t index = peer.index();
    if (index < 0) return;
    const pelx::Bytes bytes = message.bytes;
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    const auto size = static_cast<int32_t>(bytes.size());
    const int32_t infoSize = std::min<int32_t>(size, 16);
    switch ((message.selector & ~kCall) % 12) {
        case 0:
            return receiveFrame(index, bytes);
        case 1:
            return receiveAudio(index, bytes);
        case 2:
            return receiveIo(index, bytes);
        case 3:
            avCheckAudioBuf(index);
            return;
        case 4:
            avSendFrameData(index, text, size, text, infoSize);
            return;
        case 5:
            avSendAudioData(index, text, size, text, infoSize);
            return;
        case 6: {
            st_AvStatus status{};
            avStatusCheck(index, &status);
            avClientRecvBufUsageRate(index);
            avResendBufUsageRate(index);
            return;
        }
        case 7:
            avClientSetRecvBufMaxSize(index, static_cast<uint32_t>(sizeFrom(bytes, 0, 4096)));
            return;
        case 8:
            avClientCleanLocalBuf(index);
            return;
        case 9: {
            std::vector<char> copy(bytes.begin(), bytes.end());
            return blocking.run([index, copy] {
                avSendIOCtrl(index, 0x1FF, copy.data(), static_cast<int32_t>(copy.size()));
            });
        }
        case 10:
            return blocking.run([index] { avClientCleanBuf(index); });
        case 11:
            return blocking.run([index] { avServResetBuffer(index, RESET_ALL, 100); });
    }
}

}  // namespace fuzz::av

namespace fuzz::av {

/// What each AV target's one source file defines: its seeds, and what one input does after its set-up
/// message. The entry points that libFuzzer calls are the same for all of them, and written here.
std::vector<Seed> targetSeeds();
void runTarget(Messages& messages, uint8_t setup);

}  // namespace fuzz::av

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    fuzz::initialize(*argv, fuzz::av::targetSeeds);
    fuzz::av::prepare();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Messages messages(data, size);
    fuzz::Message message;
    if (messages.next(message)) fuzz::av::runTarget(messages, fuzz::av::setupOf(message));
    return 0;
}
