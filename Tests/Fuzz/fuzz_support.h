// What every fuzz target shares: an input read as a sequence of messages, packets scrambled as a peer
// scrambles them, seeds written from code, a private network, and a running core with sessions that stand
// where a connect or a login would have put them. The fuzzing thread calls all of it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Support/session_wiring.h"
#include "bytes.h"
#include "core/locks.h"
#include "core/settings.h"
#include "pelx/core.h"
#include "pelx/global.h"
#include "private_network.h"
#include "session/send_path.h"
#include "session/session_table.h"
#include "transport/receive.h"
#include "transport/sockets.h"
#include "wire/scrambler.h"

namespace fuzz {

// --- The input

/// One message of an input. The selector is the target's to read as it likes: the message's kind, its
/// sender, the session or side that it is for.
struct Message {
    uint8_t selector = 0;
    pelx::Bytes bytes;
};

/// An input is a sequence of messages, each a selector byte, a little-endian 16-bit length and that many
/// bytes. A last message that is cut short keeps the bytes that there are, so that no input is wasted.
class Messages {
public:
    static constexpr size_t kMostMessages = 64;  ///< so that one input stays quick

    Messages(const uint8_t* data, size_t size) : rest_(data, size) {}

    bool next(Message& message) {
        if (rest_.empty() || taken_ == kMostMessages) return false;
        pelx::ByteReader reader(rest_);
        message.selector = reader.read<uint8_t>();
        const size_t length = reader.read<uint16_t>();
        const pelx::Bytes after = rest_.subspan(std::min<size_t>(rest_.size(), 3));
        message.bytes = after.first(std::min(length, after.size()));
        rest_ = after.subspan(message.bytes.size());
        ++taken_;
        return true;
    }

private:
    pelx::Bytes rest_;
    size_t taken_ = 0;
};

/// Builds an input in that form, for the seeds.
class InputWriter {
public:
    InputWriter& add(uint8_t selector, pelx::Bytes bytes) {
        const auto length = static_cast<uint16_t>(bytes.size());
        bytes_.push_back(selector);
        bytes_.push_back(static_cast<uint8_t>(length));
        bytes_.push_back(static_cast<uint8_t>(length >> 8));
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + length);
        return *this;
    }
    InputWriter& add(uint8_t selector, const std::vector<uint8_t>& bytes) {
        return add(selector, pelx::Bytes(bytes));
    }

    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

/// Bytes laid end to end, for bodies made of records.
template <class... Parts>
std::vector<uint8_t> joined(const Parts&... parts) {
    std::vector<uint8_t> bytes;
    (bytes.insert(bytes.end(), std::begin(pelx::Bytes(parts)), std::end(pelx::Bytes(parts))), ...);
    return bytes;
}

// --- The wire

/// A packet as a peer puts it on the wire: the header, with the body's length, and the body, both scrambled
/// as the header's flags ask. A body longer than a packet holds is cut.
inline std::vector<uint8_t> scrambled(PELX_HEADER header, pelx::Bytes body) {
    body = body.first(std::min(body.size(), pelx::kMaxBodyBytes));
    header.Length = static_cast<uint16_t>(body.size());
    std::vector<uint8_t> wire(sizeof header + body.size());
    pelx::scramblePacket(header, body, wire);
    return wire;
}

// --- The process

struct Seed {
    std::string name;
    std::vector<uint8_t> input;
};
using SeedMaker = std::vector<Seed> (*)();

/// For LLVMFuzzerInitialize. Starts the program again in a private network, since the core broadcasts and
/// looks names up; paths given to the fuzzer must then be absolute. With PELX_FUZZ_SEEDS naming a folder
/// (an absolute path), writes the target's seeds there, one file each, and ends the program: a seed maker
/// may run the library to record what it sends.
inline void initialize(char** argv, SeedMaker seeds) {
    lab::enterPrivateNetwork(argv);
    // Millions of inputs would fill the working directory with log files. The lines are still made, since
    // a fault may lie in what they print of a peer's bytes; PELX_FUZZ_LOG keeps the files.
    if (std::getenv("PELX_FUZZ_LOG") == nullptr) {
        QOVA_Set_Log_Callback([](const char* /*domain*/, logLevel_t /*level*/, const char* /*line*/) {});
    }
    const char* folder = std::getenv("PELX_FUZZ_SEEDS");
    if (folder == nullptr) return;
    for (const Seed& seed : seeds()) {
        const std::string path = std::string(folder) + "/" + seed.name;
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr ||
            std::fwrite(seed.input.data(), 1, seed.input.size(), file) != seed.input.size()) {
            std::perror(path.c_str());
            std::_Exit(EXIT_FAILURE);
        }
        std::fclose(file);
    }
    // The library's threads may still run: leave without the destructors of statics.
    std::_Exit(EXIT_SUCCESS);
}

/// Starts the core with its shared UDP socket, once for the process; it runs until the process ends.
inline void startCore() {
    static const bool started = [] {
        if (PELX_Initialize2(0) != PELX_ER_NoERROR || PELX_OpenUDP_P2PSocket() != PELX_ER_NoERROR)
            std::abort();
        return true;
    }();
    (void)started;
}

/// A UDP socket on the loopback that takes what sessions send to their peer, for the process's life. Only a
/// seed maker reads it.
inline int sinkSocket() {
    static const int sink = [] {
        const int made = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
        if (made < 0 || bind(made, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            std::abort();
        return made;
    }();
    return sink;
}

inline pelx_ip_addr sinkAddress() {
    static const pelx_ip_addr address = [] {
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (getsockname(sinkSocket(), reinterpret_cast<sockaddr*>(&local), &size) != 0) std::abort();
        return pelx::addressOf(local);
    }();
    return address;
}

/// For seed makers: the payloads of the session data that reached the sink on a channel, in order, once
/// nothing more has come for `quietMs`, or after `mostMs` of a sender that keeps sending. Everything else
/// that came is dropped.
inline std::vector<std::vector<uint8_t>> sentOn(uint8_t channel, int quietMs = 100, int mostMs = 300) {
    std::vector<std::vector<uint8_t>> payloads;
    pollfd waiting{.fd = sinkSocket(), .events = POLLIN, .revents = 0};
    std::vector<uint8_t> wire(pelx::kMaxPacketBytes + 1);
    const pelx::Deadline end = pelx::Deadline::afterMs(mostMs);
    while (!end.passed() && poll(&waiting, 1, quietMs) == 1) {
        const ssize_t size = recv(sinkSocket(), wire.data(), wire.size(), 0);
        if (size <= 0) continue;
        pelx::BodyBuffer body;
        const pelx::PlainPacket packet = pelx::descramblePacket(pelx::Bytes(wire).first(size_t(size)), body);
        const uint16_t type = packet.header.Type;
        const bool data = type == MSG_P2P_PACKET_C2D || type == MSG_P2P_PACKET_D2C ||
                          type == MSG_RLY_PACKET_D2S || type == MSG_RLY_PACKET_C2S;
        if (packet.check != pelx::PacketCheck::kWhole || !data || packet.header.ChID != channel) continue;
        pelx::Bytes payload = packet.body;
        if ((packet.header.Flag2 & pelx::kFlag2LongRandomId) != 0) {
            const auto front = pelx::ByteReader(payload).read<DATA_PACKET_HEADER>();
            payload = payload.subspan(std::min<size_t>(front.Length, payload.size()));
        }
        payloads.emplace_back(payload.begin(), payload.end());
    }
    return payloads;
}

using test::Wiring;

/// The SID of a new, connected session that sends from the shared socket to the sink, unless the wiring
/// names another connection and address. Channel 0 is on, as for every session; the caller turns on the
/// others that it needs. End it with endSession().
inline int32_t wireSession(const Wiring& wiring = {}) {
    const pelx::ConnectionRef shared = pelx::sharedConnection();
    const int32_t sid = shared ? test::wireSessionOn(wiring, shared.get(), sinkAddress()) : -1;
    if (sid < 0) std::abort();
    return sid;
}

/// Frees the session's slot at once, as the core does with a session that the application closed.
inline void endSession(int32_t sid) {
    _ReleaseSessionWithSID(sid);
}

/// A data packet of the session on a channel, as its peer (or the peer's relay) puts it on the wire.
inline std::vector<uint8_t> sessionData(const Wiring& wiring, uint8_t channel, pelx::Bytes payload,
                                        PELXDataType kind = PELX_SIMPLE_DATA) {
    const bool device = wiring.role == CHARA_PELX_DEVICE;
    const bool relayed = wiring.path >= pelx::kPathUdpRelay;
    const MessageType type = relayed ? (device ? MSG_RLY_PACKET_S2D : MSG_RLY_PACKET_S2C)
                                     : (device ? MSG_P2P_PACKET_C2D : MSG_P2P_PACKET_D2C);
    PELX_HEADER header = pelx::makeHeader(type, device ? pelx::kClientToDevice : pelx::kDeviceToClient);
    header.Flag2 = wiring.id.isLong() ? pelx::kFlag2LongRandomId : 0;
    header.ChID = channel;
    header.Reserved = kind;
    if (relayed) header.RLYSessionID = wiring.relaySid;
    if (!wiring.id.isLong()) return scrambled(header, payload);
    const DATA_PACKET_HEADER front{sizeof front, wiring.id.nRandomID, wiring.id.nPartialMACAddr};
    return scrambled(header, joined(pelx::bytesOf(front), payload));
}

/// Hands a packet to the shared socket's receive callback as if it came from the sink, where every
/// session's peer is.
inline void deliver(std::vector<uint8_t> wire) {
    const pelx::ConnectionRef shared = pelx::sharedConnection();
    const std::string ip = pelx::AddressText(sinkAddress()).c_str();
    P2PConnectionRecvCallback(shared.get(), ip.c_str(), sinkAddress().port,
                              reinterpret_cast<char*>(wire.data()), static_cast<int32_t>(wire.size()),
                              nullptr);
}

/// Whether the channel's read queue is empty: whoever reads it has taken all that was delivered.
inline bool channelDrained(int32_t sid, uint8_t channel) {
    const pelx::Lock lock(gSessionLock);
    const SESSION_INFO* session = pelx::sessionAt(sid);
    return session == nullptr || session->channels[channel].ReadBufList.Head == nullptr;
}

}  // namespace fuzz
