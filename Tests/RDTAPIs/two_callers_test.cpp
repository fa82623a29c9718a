// Two threads in the same call on one stream: writers take turns, each queueing its bytes in one piece,
// and readers take turns, each read taking the next bytes, none of them twice.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <vector>

#include "RDTAPIs/rdt_support.h"

namespace {

using namespace test;

constexpr uint8_t kRevision = 5;

/// Write `index` of `writer`: every byte tells both, so that a write cut into another shows.
std::string record(char writer, uint32_t index, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(patternByte(writer, uint64_t{index} * size + i));
    bytes[0] = writer;
    std::memcpy(bytes.data() + 1, &index, sizeof index);
    return bytes;
}

TEST_F(HandMadePeer, TakesTheWritesOfTwoThreadsEachInOnePiece) {
    // Well below the limit at which a write waits, and not a multiple of the packet's size.
    constexpr size_t kSize = 2000;
    constexpr uint32_t kWrites = 200;
    HandPeer peer(core, kRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    const auto writeAll = [id](char writer) {
        for (uint32_t index = 0; index < kWrites; ++index) {
            const std::string bytes = record(writer, index, kSize);
            if (RDT_Write(id, bytes.data(), static_cast<int32_t>(kSize)) != static_cast<int32_t>(kSize))
                return false;
        }
        return true;
    };
    auto first = std::async(std::launch::async, writeAll, 'a');
    auto second = std::async(std::launch::async, writeAll, 'b');
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    auto destroying = std::async(std::launch::async, [id] { return RDT_Destroy(id); });

    const std::string stream = takeUntilEnd(peer);
    peer.send(peer.header(RDT_MSG_FIN_ACK, pelx::rdt::kFinId));
    EXPECT_EQ(destroying.get(), 0);
    ASSERT_EQ(stream.size(), 2 * kWrites * kSize);
    uint32_t next[2] = {0, 0};
    for (size_t at = 0; at < stream.size(); at += kSize) {
        const char writer = stream[at];
        ASSERT_TRUE(writer == 'a' || writer == 'b') << "at byte " << at;
        uint32_t& expected = next[writer - 'a'];
        ASSERT_EQ(stream.compare(at, kSize, record(writer, expected, kSize)), 0) << "at byte " << at;
        ++expected;
    }
    EXPECT_EQ(next[0], kWrites);
    EXPECT_EQ(next[1], kWrites);
}

// A write that begins just below the limit at which writes wait, on a stream of small packets: it is queued
// in one piece, so a short write of another thread that never waits comes after it, not inside it.
TEST_F(HandMadePeer, KeepsAWriteOfSixtyFourKiBWholeOnAStreamOfSmallPackets) {
    constexpr uint32_t kSmallPayload = 1000;
    constexpr size_t kSize = 65568;
    struct PacketSize {
        PacketSize() { EXPECT_EQ(RDT_Set_MaxPacketDataSize(kSmallPayload), 0); }
        ~PacketSize() { RDT_Set_MaxPacketDataSize(pelx::rdt::kMaxPayloadBytes); }
    } const small;
    HandPeer peer(core, kRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    // The peer acknowledges nothing yet.
    const std::string filler((4u << 20) - 1000, 'f');
    ASSERT_EQ(RDT_Write(id, filler.data(), static_cast<int32_t>(filler.size())),
              static_cast<int32_t>(filler.size()));
    const std::string message = record('a', 0, kSize);
    auto writing = std::async(std::launch::async, [&] {
        return RDT_Write(id, message.data(), static_cast<int32_t>(message.size()));
    });
    // Taken whole, or waiting after a first piece took the queue past the limit.
    ASSERT_TRUE(eventually(
        [&] { return writing.wait_for(0s) == std::future_status::ready || sendQueue(id) > (4u << 20); }));
    EXPECT_EQ(RDT_Write_NoWait(static_cast<int32_t>(pelx::kCallerTag), id, "bb", 2), 2);
    auto destroying = std::async(std::launch::async, [id] { return RDT_Destroy(id); });
    const std::string stream = takeUntilEnd(peer);
    peer.send(peer.header(RDT_MSG_FIN_ACK, pelx::rdt::kFinId));
    EXPECT_EQ(writing.get(), static_cast<int32_t>(kSize));
    EXPECT_EQ(destroying.get(), 0);
    ASSERT_EQ(stream.size(), filler.size() + kSize + 2);
    EXPECT_EQ(stream.compare(filler.size(), kSize, message), 0);
    EXPECT_EQ(stream.substr(filler.size() + kSize), "bb");
}

TEST_F(HandMadePeer, HandsTwoReadersTheNextBytesEachAndNoneTwice) {
    constexpr uint32_t kPackets = 2000;
    constexpr uint32_t kNumbersAPacket = 1280 / sizeof(uint32_t);
    constexpr uint32_t kNumbers = kPackets * kNumbersAPacket;
    HandPeer peer(core, kRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    // The stream counts up in 32-bit numbers; every read asks for whole numbers, so it gets whole ones.
    const auto numbers = [](uint32_t packet) {
        std::string body(1280, '\0');
        for (uint32_t i = 0; i < kNumbersAPacket; ++i) {
            const uint32_t number = packet * kNumbersAPacket + i;
            std::memcpy(body.data() + i * sizeof number, &number, sizeof number);
        }
        return body;
    };
    std::atomic<uint32_t> taken{0};
    const auto readAll = [&](int32_t room) {
        std::vector<uint32_t> got;
        std::vector<uint32_t> buffer(static_cast<size_t>(room));
        const auto until = std::chrono::steady_clock::now() + kPatience;
        while (taken < kNumbers && std::chrono::steady_clock::now() < until) {
            const int32_t size = RDT_Read(id, reinterpret_cast<char*>(buffer.data()),
                                          room * static_cast<int32_t>(sizeof(uint32_t)), 50);
            if (size == RDT_ER_TIMEOUT) continue;
            if (size <= 0 || size % sizeof(uint32_t) != 0) {
                ADD_FAILURE() << "read " << size;
                break;
            }
            const auto count = static_cast<uint32_t>(size / sizeof(uint32_t));
            // One read takes bytes that follow each other.
            for (uint32_t i = 1; i < count; ++i) EXPECT_EQ(buffer[i], buffer[0] + i);
            got.insert(got.end(), buffer.begin(), buffer.begin() + count);
            taken += count;
        }
        return got;
    };
    auto first = std::async(std::launch::async, readAll, 7);
    auto second = std::async(std::launch::async, readAll, 1000);
    ASSERT_TRUE(deliver(peer, 0, kPackets, numbers));
    const std::vector<uint32_t> a = first.get();
    const std::vector<uint32_t> b = second.get();
    // Each reader's numbers rise, and together they hold every number once.
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end()) && std::adjacent_find(a.begin(), a.end()) == a.end());
    EXPECT_TRUE(std::is_sorted(b.begin(), b.end()) && std::adjacent_find(b.begin(), b.end()) == b.end());
    std::vector<uint32_t> all(a);
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kNumbers);
    for (uint32_t i = 0; i < kNumbers; ++i) ASSERT_EQ(all[i], i);
    EXPECT_EQ(RDT_Abort(id), 0);
}

}  // namespace
