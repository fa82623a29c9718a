// What the stream tests share: the module for a scope, bytes that tell their own position, whole
// transfers, and a hand-made peer that speaks the stream's messages on one channel of a wired session.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "RDTAPIs/table_size.h"
#include "Support/waiting.h"
#include "Support/wired_session.h"
#include "pelx/rdt.h"
#include "protocol/packet_head.h"

namespace test {

/// RDT runs for as long as this lives.
class RdtModule {
public:
    RdtModule() { EXPECT_GT(RDT_Initialize(), 0); }
    RdtModule(const RdtModule&) = delete;
    RdtModule& operator=(const RdtModule&) = delete;
    ~RdtModule() { RDT_DeInitialize(); }
};

/// The core and RDT, for tests whose peers are made by hand.
class HandMadePeer : public testing::Test {
protected:
    StartedCore core;
    RdtModule rdt;
};

/// Byte `at` of the stream that `seed` names: two streams, or two places of one, rarely agree.
inline uint8_t patternByte(uint32_t seed, uint64_t at) {
    const uint64_t mixed = (at + seed) * 0x9E3779B97F4A7C15ULL;
    return static_cast<uint8_t>(mixed >> 56);
}

/// Writes `total` bytes of the pattern in pieces of `piece`: 0, or the answer of the write that did not
/// take all of its bytes.
inline int32_t writePattern(int32_t id, uint32_t seed, uint64_t total, size_t piece = 65536) {
    std::vector<char> buffer(piece);
    for (uint64_t at = 0; at < total;) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(piece, total - at));
        for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<char>(patternByte(seed, at + i));
        const int32_t written = RDT_Write(id, buffer.data(), static_cast<int32_t>(size));
        if (written != static_cast<int32_t>(size)) return written;
        at += size;
    }
    return 0;
}

/// Reads `total` bytes and compares each with the pattern: the count that arrived right, and the code
/// that ended the reading early, if any.
struct ReadOutcome {
    uint64_t rightBytes = 0;
    int32_t error = 0;
};

/// `from` is the place in the pattern of the first byte.
inline ReadOutcome readPattern(int32_t id, uint32_t seed, uint64_t total, int32_t timeoutMs = 20000,
                               uint64_t from = 0) {
    std::vector<char> buffer(65536);
    ReadOutcome outcome;
    while (outcome.rightBytes < total) {
        const auto room = static_cast<int32_t>(std::min<uint64_t>(buffer.size(), total - outcome.rightBytes));
        const int32_t size = RDT_Read(id, buffer.data(), room, timeoutMs);
        if (size <= 0) {
            outcome.error = size;
            return outcome;
        }
        for (int32_t i = 0; i < size; ++i) {
            if (static_cast<uint8_t>(buffer[i]) != patternByte(seed, from + outcome.rightBytes)) {
                ADD_FAILURE() << "byte " << outcome.rightBytes << " differs";
                outcome.error = -1;
                return outcome;
            }
            ++outcome.rightBytes;
        }
    }
    return outcome;
}

/// The bytes written to the stream that the peer has not acknowledged; 0 once it is gone.
inline uint32_t sendQueue(int32_t id) {
    st_RDT_Status status{};
    return RDT_Status_Check(id, &status) == 0 ? status.BufSizeInSendQueue : 0;
}

/// The code that a read answers once nothing is left.
inline int32_t readEnd(int32_t id, int32_t timeoutMs = 20000) {
    char byte = 0;
    return RDT_Read(id, &byte, 1, timeoutMs);
}

inline void serverPassword(const char*, char* password, uint32_t room, const void*) {
    std::strncpy(password, "correct horse", room);
}

inline void clientPassword(char* identity, uint32_t identityRoom, char* password, uint32_t room,
                           const void*) {
    std::strncpy(identity, "viewer", identityRoom);
    std::strncpy(password, "correct horse", room);
}

/// The create that suits the side of the session: plain, or the secure channel's server or client role.
inline int32_t createOn(int32_t sid, bool secure, bool isDevice, int32_t timeoutMs = 20000,
                        uint8_t channel = 1) {
    if (!secure) return RDT_Create(sid, timeoutMs, channel);
    return isDevice ? RDT_Server_Create(sid, channel, serverPassword, nullptr, timeoutMs)
                    : RDT_Client_Create(sid, channel, clientPassword, nullptr, timeoutMs);
}

/// A stream message as the hand-made peer sees it.
struct Message {
    RDTPacketHead_t head;
    std::string body;
};

inline std::optional<Message> parseMessage(std::string_view datagram) {
    Message message{};
    if (datagram.size() < sizeof message.head) return std::nullopt;
    std::memcpy(&message.head, datagram.data(), sizeof message.head);
    if (message.head.MagicWords != pelx::rdt::kMagicWords) return std::nullopt;
    message.body = std::string(datagram.substr(sizeof message.head));
    return message;
}

/// The four words of range `i` of a DATA_SACK2: start low, start high, end low, end high.
inline std::vector<uint32_t> sackRange(const Message& sack, int i = 0) {
    RDT_PACKET_SACK2_t body{};
    std::memcpy(&body, sack.body.data(), std::min(sack.body.size(), sizeof body));
    return {body.SACK2[4 * i], body.SACK2[4 * i + 1], body.SACK2[4 * i + 2], body.SACK2[4 * i + 3]};
}

/// A stream's peer played by hand on one channel of a wired session.
class HandPeer {
public:
    static constexpr uint8_t kChannel = 1;
    static constexpr uint8_t kIndex = 77;

    HandPeer(const StartedCore& core, uint8_t revision, const Wiring& wiring = {})
        : session(core, wiring), revision_(revision) {
        EXPECT_EQ(PELX_Session_Channel_ON(session.sid, kChannel), 0);
    }

    RDTPacketHead_t header(uint8_t type, U64 id = {0, 0}, uint16_t size = 0) const {
        const uint8_t index = type == RDT_MSG_HEARTBIT ? ownIndex : streamIndex;
        return {pelx::rdt::kMagicWords, type, revision_, size, id, 1, index, 0};
    }

    void send(const RDTPacketHead_t& head, std::string_view body = {}) const {
        std::string datagram(sizeof head, '\0');
        std::memcpy(datagram.data(), &head, sizeof head);
        datagram += body;
        session.send(session.data(datagram, kChannel));
    }

    void sendData(uint32_t id, std::string_view body) const {
        send(header(RDT_MSG_DATA, {id, 0}, static_cast<uint16_t>(body.size())), body);
    }

    /// The next stream message from the library, heartbeats and their answers passed over unless asked
    /// for; null when none came in time.
    std::optional<Message> next(std::chrono::milliseconds patience = 5s, bool heartbeats = false) {
        const auto end = std::chrono::steady_clock::now() + patience;
        const MessageType fromLibrary = session.isDevice() ? MSG_P2P_PACKET_D2C : MSG_P2P_PACKET_C2D;
        while (std::chrono::steady_clock::now() < end) {
            const auto packet = session.peer.waitFor(fromLibrary, 50ms);
            if (!packet || packet->header.ChID != kChannel) continue;
            const auto parsed = parseMessage(packet->payload());
            if (!parsed) continue;
            if (parsed->head.MsgType == RDT_MSG_HEARTBIT) {
                streamIndex = parsed->head.Reserved;
                RDTPacketHead_t answer = parsed->head;
                answer.MsgType = RDT_MSG_HEARTBIT_ACK;
                send(answer);
                if (!heartbeats) continue;
            }
            if (parsed->head.MsgType == RDT_MSG_HEARTBIT_ACK && !heartbeats) continue;
            return parsed;
        }
        return std::nullopt;
    }

    /// The next message of this type, others passed over.
    std::optional<Message> expect(uint8_t type, std::chrono::milliseconds patience = 5s) {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < end) {
            auto message = next(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
                type == RDT_MSG_HEARTBIT || type == RDT_MSG_HEARTBIT_ACK);
            if (message && message->head.MsgType == type) return message;
        }
        return std::nullopt;
    }

    /// Creates the library's stream against this peer, which answers its heartbeats.
    int32_t establish() {
        auto created =
            std::async(std::launch::async, [this] { return RDT_Create(session.sid, 20000, kChannel); });
        while (created.wait_for(10ms) != std::future_status::ready) {
            send(header(RDT_MSG_HEARTBIT));
            next(30ms);
        }
        return created.get();
    }

    WiredSession session;
    uint8_t streamIndex = 0;    ///< The library's stream's, from its heartbeats.
    uint8_t ownIndex = kIndex;  ///< What its heartbeats announce.

private:
    uint8_t revision_;
};

/// Takes the library's data as a receiver does, acknowledging what came in order, until its end comes (or
/// nothing more does): the bytes in order, each once.
inline std::string takeUntilEnd(HandPeer& peer) {
    std::map<uint32_t, std::string> early;
    uint32_t next = 0;
    std::string bytes;
    for (;;) {
        const auto message = peer.next();
        if (!message || message->head.MsgType == RDT_MSG_FIN) return bytes;
        if (message->head.MsgType != RDT_MSG_DATA) continue;
        if (message->head.ID.low >= next) early.emplace(message->head.ID.low, message->body);
        for (auto first = early.find(next); first != early.end(); first = early.find(next)) {
            bytes += first->second;
            early.erase(first);
            ++next;
        }
        if (next > 0) peer.send(peer.header(RDT_MSG_DATA_ACK2, {next - 1, 0}));
    }
}

/// Sends the peer's packets [from, to) a few at a time, each batch until it is acknowledged. False when
/// the acknowledgements stood still for the patience.
[[nodiscard]] inline bool deliver(HandPeer& peer, uint32_t from, uint32_t to,
                                  const std::function<std::string(uint32_t)>& bodyOf) {
    constexpr uint32_t kBatch = 64;
    auto progressed = std::chrono::steady_clock::now();
    for (uint32_t at = from; at < to;) {
        if (std::chrono::steady_clock::now() - progressed > kPatience) {
            ADD_FAILURE() << "packet " << at << " of " << from << " to " << to << " was never acknowledged";
            return false;
        }
        const uint32_t end = std::min(at + kBatch, to);
        for (uint32_t packet = at; packet < end; ++packet) peer.sendData(packet, bodyOf(packet));
        for (auto answer = peer.expect(RDT_MSG_DATA_ACK2, 500ms); answer;
             answer = peer.expect(RDT_MSG_DATA_ACK2, 500ms)) {
            if (answer->head.ID.low + 1 > at) progressed = std::chrono::steady_clock::now();
            if (answer->head.ID.low + 1 >= end) {
                at = end;
                break;
            }
        }
    }
    return true;
}

}  // namespace test
