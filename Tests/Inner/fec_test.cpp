/*
 * Checks the erasure code from its field arithmetic up to whole packet groups. On the sending side
 * groupOf builds data packets and encode puts them into an AVFECEncodeGroup, where the last one
 * yields the parity. On the receiving side receive fills an AVFECDecodeGroups, avCheckDecode
 * rebuilds what is lost, and rebuiltMatches compares the result with the packet that was sent. A
 * data shard is a frame head followed by its payload, so a rebuilt packet brings back its own type
 * and length. The field tables are shared by the whole process and must exist before a codec
 * computes with them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "packet/checksum.h"
#include "packet/fec_decode.h"
#include "packet/fec_encode.h"
#include "packet/galois.h"
#include "packet/reed_solomon.h"

namespace {

using namespace pelx::av;

using Shard = std::vector<uint8_t>;
using Codec = pelx::Handle<reed_solomon, reed_solomon_release>;

std::vector<Shard> randomShards(size_t count, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Shard> shards(count, Shard(size));
    for (Shard& shard : shards) {
        for (uint8_t& byte : shard) byte = static_cast<uint8_t>(random());
    }
    return shards;
}

// The addresses point into the shards' own buffers. They last while no shard is reallocated, and a
// copied set needs pointers of its own.
std::vector<uint8_t*> pointers(std::vector<Shard>& shards) {
    std::vector<uint8_t*> all(shards.size());
    std::transform(shards.begin(), shards.end(), all.begin(), [](Shard& shard) { return shard.data(); });
    return all;
}

TEST(GaloisField, TablesAreTheFieldOfTheCode) {
    fec_init();
    // 2 x 128 is 256, one bit past a byte; reducing it by the polynomial 0x11D leaves 0x100 ^
    // 0x11D = 0x1D. Another polynomial could also make a consistent field, but with different
    // parity.
    EXPECT_EQ(gf_mul_table[2][128], 0x1D);
    // Zero is no power of the generator and so has no logarithm; 255 marks that, since real
    // logarithms run from 0 to 254.
    EXPECT_EQ(gf_log[0], 255);
    for (int32_t x = 1; x < 256; ++x) {
        ASSERT_EQ(gf_exp[gf_log[x]], x);
        ASSERT_EQ(gf_mul_table[x][inverse[x]], 1) << x;
        // The exponent table repeats after kFieldOrder entries, so the sum of two logarithms can
        // index it without a modulo.
        ASSERT_EQ(gf_exp[gf_log[x] + kFieldOrder], x);
    }
}

TEST(GaloisField, TheSendAndReceiveThreadsMayBuildItAtOnce) {
    // Each test has a process of its own, so the tables are built here, by whichever thread comes first.
    const auto parityRow = [] {
        // There is no fec_init here: reed_solomon_new has to get the tables ready itself, even
        // when two threads call it together.
        const Codec codec(reed_solomon_new(20, 1));
        return codec != nullptr ? std::vector<uint8_t>(codec->parity, codec->parity + 20)
                                : std::vector<uint8_t>{};
    };
    std::thread other([&] { EXPECT_EQ(parityRow().size(), 20U); });
    const std::vector<uint8_t> row = parityRow();
    // Joined before the ASSERT below, which returns from the test when it fails: destroying a
    // thread that is still joinable ends the process.
    other.join();
    ASSERT_EQ(row.size(), 20U);
    EXPECT_EQ(row[0], 0x8f);
}

// A codec with another valid matrix would still undo its own encoding in the tests further down.
// Fixed bytes are what shows that both ends compute the same parity.
TEST(ReedSolomon, ParityRowOfTwentyAndOneIsTheAgreedOne) {
    const Codec codec(reed_solomon_new(20, 1));
    ASSERT_NE(codec, nullptr);
    const uint8_t kRow[20] = {0x8f, 0xae, 0x5b, 0x70, 0xd0, 0xcd, 0x54, 0x43, 0x39, 0xa3,
                              0xc9, 0x58, 0x1b, 0xbb, 0xb3, 0x18, 0x1b, 0x1c, 0x12, 0x14};
    EXPECT_EQ(std::memcmp(codec->parity, kRow, sizeof(kRow)), 0);
    // The top n rows are the identity, which is why data shards travel unchanged and just the k
    // parity shards are computed.
    for (int32_t r = 0; r < 20; ++r) {
        for (int32_t c = 0; c < 20; ++c) ASSERT_EQ(codec->m[r * 20 + c], r == c ? 1 : 0);
    }
}

TEST(ReedSolomon, RefusesShapesOutsideItsLimits) {
    EXPECT_EQ(reed_solomon_new(0, 1), nullptr);
    EXPECT_EQ(reed_solomon_new(1, 0), nullptr);
    // 200 + 56 = 256 is one shard too many, while 254 + 1 and 1 + 254 both reach the largest
    // total, 255.
    EXPECT_EQ(reed_solomon_new(200, 56), nullptr);
    EXPECT_NE(Codec(reed_solomon_new(254, 1)), nullptr);
    EXPECT_NE(Codec(reed_solomon_new(1, 254)), nullptr);
}

/// Every set of at most k lost data shards comes back, from whichever parity shards are left.
void expectEveryLossRebuilt(int32_t n, int32_t k, size_t size) {
    SCOPED_TRACE(testing::Message() << "n " << n << ", k " << k);
    const Codec codec(reed_solomon_new(n, k));
    ASSERT_NE(codec, nullptr);
    std::vector<Shard> data = randomShards(static_cast<size_t>(n), size, static_cast<uint32_t>(n * 256 + k));
    std::vector<Shard> parity(static_cast<size_t>(k), Shard(size));
    std::vector<uint8_t*> dataAt = pointers(data);
    std::vector<uint8_t*> parityAt = pointers(parity);
    ASSERT_EQ(reed_solomon_encode(codec.get(), dataAt.data(), parityAt.data(), static_cast<int32_t>(size)),
              0);

    // Bit i of lost stands for data shard i, so n has to stay below 32. For n = 5 the sets run
    // from 1 to 31; with k = 3 those of four or five shards are passed over, which leaves 5 + 10 +
    // 10 = 25.
    for (uint32_t lost = 1; lost < (1U << n); ++lost) {
        const int32_t missing = __builtin_popcount(lost);
        if (missing > k) continue;
        std::vector<Shard> received = data;
        std::vector<uint8_t*> receivedAt = pointers(received);
        std::vector<uint32_t> erased;
        for (int32_t i = 0; i < n; ++i) {
            if ((lost & (1U << i)) == 0) continue;
            erased.push_back(static_cast<uint32_t>(i));
            // Cleared so that a decoder which leaves the shard alone cannot pass on the old bytes.
            std::fill(received[i].begin(), received[i].end(), 0);
        }
        // Take the parity shards from the far end, so that every parity row is used somewhere.
        std::vector<uint8_t*> usedParity;
        std::vector<uint32_t> parityNos;
        for (int32_t j = 0; j < missing; ++j) {
            // The rows differ for each j, as missing is at most k, and they shift with the
            // pattern. With k = 3 and lost = 3 (shards 0 and 1) they are (2 + 3) % 3 = 2 and (1 +
            // 3) % 3 = 1.
            const int32_t index = (k - 1 - j + static_cast<int32_t>(lost)) % k;
            usedParity.push_back(parityAt[index]);
            parityNos.push_back(static_cast<uint32_t>(index));
        }
        // Decoding works in place: erased names the positions to fill, and usedParity and
        // parityNos run in parallel. The comparison after it also covers the surviving shards,
        // which must come through unchanged.
        ASSERT_EQ(reed_solomon_decode(codec.get(), receivedAt.data(), static_cast<int32_t>(size),
                                      usedParity.data(), parityNos.data(), erased.data(), missing),
                  0);
        ASSERT_EQ(received, data) << "lost " << lost;
    }
}

TEST(ReedSolomon, RebuildsAnyKOfN) {
    // Sizes such as 33 and 17 are no multiple of 8 or 16, so a loop that works in blocks has a
    // tail to handle.
    expectEveryLossRebuilt(1, 1, 33);
    expectEveryLossRebuilt(5, 3, 1044);
    // With k equal to n, the sets include the loss of all eight data shards, rebuilt from parity
    // alone.
    expectEveryLossRebuilt(8, 8, 17);
    expectEveryLossRebuilt(12, 2, 100);
}

TEST(ReedSolomon, RebuildsFromTheLargestGroups) {
    const int32_t n = 200;
    const int32_t k = 55;
    const Codec codec(reed_solomon_new(n, k));
    std::vector<Shard> data = randomShards(n, 64, 1);
    std::vector<Shard> parity(k, Shard(64));
    std::vector<uint8_t*> dataAt = pointers(data);
    std::vector<uint8_t*> parityAt = pointers(parity);
    ASSERT_EQ(reed_solomon_encode(codec.get(), dataAt.data(), parityAt.data(), 64), 0);
    std::vector<Shard> received = data;
    std::vector<uint8_t*> receivedAt = pointers(received);
    std::vector<uint32_t> erased;
    std::vector<uint32_t> parityNos;
    // Positions run from 199 down to 199 - 3 x 54 = 37, and all 55 parity rows are used, so the
    // full 55 x 55 system has to be solved. Assigning the same 64 bytes keeps the buffers that
    // receivedAt points to.
    for (uint32_t i = 0; i < static_cast<uint32_t>(k); ++i) {
        erased.push_back(199 - 3 * i);  // unsorted on purpose
        received[199 - 3 * i].assign(64, 0);
        parityNos.push_back(i);
    }
    ASSERT_EQ(reed_solomon_decode(codec.get(), receivedAt.data(), 64, parityAt.data(), parityNos.data(),
                                  erased.data(), k),
              0);
    EXPECT_EQ(received, data);
}

TEST(ReedSolomon, DecodeRefusesPositionsOrIndicesOutOfRangeOrRepeated) {
    const Codec codec(reed_solomon_new(4, 2));
    std::vector<Shard> data = randomShards(4, 8, 2);
    std::vector<Shard> parity(2, Shard(8));
    std::vector<uint8_t*> dataAt = pointers(data);
    std::vector<uint8_t*> parityAt = pointers(parity);
    struct Case {
        uint32_t erased[2];
        uint32_t parityNos[2];
        int32_t count;
    };
    // A repeated position or row makes two columns or rows of the system equal, and then it has no
    // inverse. The last case has two entries in its arrays for a count of 3, so the count must be
    // turned down before they are read that far.
    const Case kCases[] = {
        {{1, 1}, {0, 1}, 2},  // the same position twice
        {{0, 1}, {1, 1}, 2},  // the same parity row twice
        {{4, 0}, {0, 0}, 1},  // a position past the data
        {{0, 0}, {2, 0}, 1},  // a parity row past k
        {{0, 1}, {0, 1}, 3},  // more losses than parity
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(reed_solomon_decode(codec.get(), dataAt.data(), 8, parityAt.data(), c.parityNos, c.erased,
                                      c.count),
                  -1);
    }
}

TEST(ReedSolomon, ReconstructsWholeStripes) {
    const int32_t n = 4;
    const int32_t k = 2;
    const Codec codec(reed_solomon_new(n, k));
    // Two stripes: their eight data shards, then their four parity shards.
    std::vector<Shard> shards = randomShards(12, 16, 3);
    std::vector<uint8_t*> at = pointers(shards);
    // Stripe 0 encodes shards 0 to 3 into 8 and 9, stripe 1 encodes shards 4 to 7 into 10 and 11.
    for (int32_t stripe = 0; stripe < 2; ++stripe) {
        ASSERT_EQ(reed_solomon_encode(codec.get(), &at[stripe * n], &at[8 + stripe * k], 16), 0);
    }
    const std::vector<Shard> sent = shards;
    uint8_t marks[12] = {};
    for (const int32_t lost : {1, 4, 7, 8}) {  // stripe 0 loses data 1 and a parity shard, stripe 1 two data
        marks[lost] = 1;
        shards[lost].assign(16, 0);
    }
    ASSERT_EQ(reed_solomon_reconstruct(codec.get(), at.data(), marks, 12, 16), 0);
    // Shard 8 is parity and is left out: the check covers the lost data shards.
    for (const int32_t i : {1, 4, 7}) EXPECT_EQ(shards[i], sent[i]) << i;

    marks[0] = 1;
    marks[9] = 1;  // stripe 0: two data lost, one parity left
    EXPECT_EQ(reed_solomon_reconstruct(codec.get(), at.data(), marks, 12, 16), -1);
    // A stripe is n + k = 6 shards, and 11 is not a multiple of that.
    EXPECT_EQ(reed_solomon_reconstruct(codec.get(), at.data(), marks, 11, 16), -1);
}

/// A data packet as the sender hands it to the encoder.
struct DataPacket {
    AVFECHead fec;
    AVFrameHead frame;
    std::vector<uint8_t> payload;

    /// Frame head and payload, as the receive engine stores them.
    std::vector<uint8_t> carried() const {
        // The FEC head stays out: it says where the shard belongs and is handed over beside the
        // bytes, so it is not part of what gets rebuilt.
        std::vector<uint8_t> bytes(sizeof(frame) + payload.size());
        std::memcpy(bytes.data(), &frame, sizeof(frame));
        std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof(frame));
        return bytes;
    }
};

std::vector<DataPacket> groupOf(uint16_t group, uint8_t n, uint8_t k) {
    std::vector<DataPacket> packets;
    // Seeded by the group number, so asking again for the same group and n gives the same packets.
    std::mt19937 random(group);
    for (uint8_t serial = 0; serial < n; ++serial) {
        DataPacket packet{.fec = {.nFECGroup = group, .nSerial = serial, .nFECnValue = n, .nFECkValue = k}};
        packet.payload.resize(serial == n - 1 ? 77 : 1024);  // the last packet of a frame is short
        for (uint8_t& byte : packet.payload) byte = static_cast<uint8_t>(random());
        // Packet numbers wrap in 16 bits: serial 5 gets 65535 and serial 6 gets 0.
        packet.frame = {.nPacketType = static_cast<uint8_t>(serial % 2 == 0 ? PACKET_VIDEO_P : PACKET_AUDIO),
                        .nPacketNo = static_cast<uint16_t>(65530 + serial),
                        .nSequenceCount = n,
                        .nSequenceNo = serial,
                        .nPayload = static_cast<uint16_t>(packet.payload.size()),
                        .nFrmNo = 1000U + group,
                        .nAVFrmNo = 5};
        // Computed last, over finished fields and payload. rebuiltMatches compares the whole head,
        // so the checksum has to come back as well.
        avCalculate_checksum(&packet.frame, packet.payload.data(), packet.frame.nPayload);
        packets.push_back(packet);
    }
    return packets;
}

/// The parity packets of a group, through the sender's store.
std::vector<AVFECParityPacket> encode(const std::vector<DataPacket>& packets) {
    const auto store = pelx::makeOwned<AVFECEncodeGroup>();
    for (size_t i = 0; i < packets.size(); ++i) {
        const DataPacket& p = packets[i];
        // The packets before the last answer kFecGroupOpen; the last one completes the group,
        // makes its parity and answers 0.
        const int32_t result =
            avPutEncodeDataToFifo(store.get(), p.payload.data(), p.frame.nPayload, &p.fec, &p.frame);
        EXPECT_EQ(result, i + 1 < packets.size() ? kFecGroupOpen : 0);
    }
    // The span owns nothing and the store is gone on return, so the parity packets are copied out.
    const std::span<const AVFECParityPacket> parity = encodedParity(*store);
    return {parity.begin(), parity.end()};
}

// The type is passed apart from the frame head, so a test can file the same bytes under another
// type. The 0 expected here does not prove that the packet was kept: one that contradicts its
// group is answered with 0 too.
void receive(AVFECDecodeGroups& store, const DataPacket& packet, uint8_t type) {
    const std::vector<uint8_t> bytes = packet.carried();
    EXPECT_EQ(
        avPutdecodeDataToFifo(&store, bytes.data(), static_cast<int32_t>(bytes.size()), &packet.fec, type),
        0);
}

void receive(AVFECDecodeGroups& store, const AVFECParityPacket& parity) {
    EXPECT_EQ(avPutdecodeDataToFifo(&store, parity.shard, parity.frame.nPayload, &parity.fec, PACKET_FEC), 0);
}

/// The rebuilt packet at a position, checked as the receive engine checks it.
bool rebuiltMatches(const AVFECDecodeGroups& store, const DataPacket& packet) {
    bool rebuilt = false;
    const pelx::Bytes shard = fecDataShard(store, packet.fec.nFECGroup, packet.fec.nSerial, &rebuilt);
    // Head and payload are filled by readRebuiltPacket, so they are compared after it has
    // succeeded. The payload has to have the original length too: 77 bytes for a short last
    // packet, without the shard's padding.
    AVFrameHead head{};
    pelx::Bytes payload;
    return rebuilt && readRebuiltPacket(shard, head, payload) &&
           std::memcmp(&head, &packet.frame, sizeof(head)) == 0 &&
           std::equal(payload.begin(), payload.end(), packet.payload.begin(), packet.payload.end());
}

TEST(FecGroups, SenderMakesTheParityPacketsOfAGroup) {
    const std::vector<DataPacket> packets = groupOf(7, 20, 2);
    const std::vector<AVFECParityPacket> parity = encode(packets);
    ASSERT_EQ(parity.size(), 2U);
    // Parity serials follow on from the data: 20 and 21. A parity shard is as long as the longest
    // data shard, 1024 payload bytes and 20 of frame head, although the last packet fills just 97.
    for (uint8_t j = 0; j < 2; ++j) {
        EXPECT_EQ(parity[j].fec.nFECGroup, 7);
        EXPECT_EQ(parity[j].fec.nSerial, 20 + j);
        EXPECT_EQ(parity[j].fec.nFECnValue, 20);
        EXPECT_EQ(parity[j].fec.nFECkValue, 2);
        EXPECT_EQ(parity[j].frame.nPacketType, PACKET_FEC);
        EXPECT_EQ(parity[j].frame.nPayload, 1044);
        EXPECT_EQ(parity[j].frame.nPacketNo, 0);
    }
}

// The sender keeps one store for its whole stream: what a group leaves in it must not reach the next,
// whether that one is smaller (its short last packet lies over a full one) or larger.
TEST(FecGroups, ASenderStoreUsedAgainEncodesEachGroupAsAFreshOne) {
    const auto store = pelx::makeOwned<AVFECEncodeGroup>();
    // Position 9 of group 2 has 97 bytes where group 1 left 1044, and position 19 of group 4 meets
    // the same after group 3. The bytes past a short packet have to count as zero, or the parity
    // would cover remains of the older group.
    for (const auto& [group, n, k] : {std::tuple{1, 20, 1}, {2, 10, 2}, {3, 25, 3}, {4, 20, 1}}) {
        const std::vector<DataPacket> packets =
            groupOf(static_cast<uint16_t>(group), static_cast<uint8_t>(n), static_cast<uint8_t>(k));
        for (const DataPacket& p : packets)
            avPutEncodeDataToFifo(store.get(), p.payload.data(), p.frame.nPayload, &p.fec, &p.frame);
        const std::span<const AVFECParityPacket> reused = encodedParity(*store);
        const std::vector<AVFECParityPacket> fresh = encode(packets);
        ASSERT_EQ(reused.size(), fresh.size()) << group;
        for (size_t j = 0; j < fresh.size(); ++j)
            EXPECT_EQ(std::memcmp(&reused[j], &fresh[j], sizeof(AVFECParityPacket)), 0) << group << " " << j;
        dropEncodedParity(*store);
    }
}

TEST(FecGroups, AnyOneLostPacketOfTwentyComesBackWithItsHead) {
    const std::vector<DataPacket> packets = groupOf(65535, 20, 1);
    const std::vector<AVFECParityPacket> parity = encode(packets);
    ASSERT_EQ(parity.size(), 1U);
    for (size_t lost = 0; lost < packets.size(); ++lost) {
        SCOPED_TRACE(lost);
        const auto store = pelx::makeOwned<AVFECDecodeGroups>();
        for (size_t i = 0; i < packets.size(); ++i) {
            if (i != lost) receive(*store, packets[i], packets[i].frame.nPacketType);
        }
        EXPECT_EQ(avCheckDecode(store.get(), 65535), kFecNotDecoded);  // no parity yet
        receive(*store, parity[0]);
        ASSERT_EQ(avCheckDecode(store.get(), 65535), 0);
        EXPECT_TRUE(rebuiltMatches(*store, packets[lost]));
        // Starts true so that fecDataShard has to clear it for a neighbour that did arrive. For
        // lost = 19 that neighbour is (19 + 1) % 20 = 0.
        bool rebuilt = true;
        fecDataShard(*store, 65535, static_cast<uint8_t>((lost + 1) % 20), &rebuilt);
        EXPECT_FALSE(rebuilt);
    }
}

TEST(FecGroups, LossesBeyondTheParityOrNoLossAreNotDecoded) {
    const std::vector<DataPacket> packets = groupOf(3, 10, 1);
    const std::vector<AVFECParityPacket> parity = encode(packets);
    const auto all = pelx::makeOwned<AVFECDecodeGroups>();
    const auto two = pelx::makeOwned<AVFECDecodeGroups>();
    for (size_t i = 0; i < packets.size(); ++i) {
        receive(*all, packets[i], packets[i].frame.nPacketType);
        if (i > 1) receive(*two, packets[i], packets[i].frame.nPacketType);
    }
    receive(*all, parity[0]);
    receive(*two, parity[0]);
    // Three different reasons share one answer: ten of ten arrived and nothing is missing; eight
    // and one parity make nine of the ten shards needed; group 4 was never received.
    EXPECT_EQ(avCheckDecode(all.get(), 3), kFecNotDecoded);
    EXPECT_EQ(avCheckDecode(two.get(), 3), kFecNotDecoded);
    EXPECT_EQ(avCheckDecode(two.get(), 4), kFecNotDecoded);
}

TEST(FecGroups, AResentPacketJoinsUnderItsFirstType) {
    const std::vector<DataPacket> packets = groupOf(9, 5, 1);
    const std::vector<AVFECParityPacket> parity = encode(packets);
    const auto store = pelx::makeOwned<AVFECDecodeGroups>();
    // Packet 0 (video predicted) comes again as a resend; packet 4 is lost.
    DataPacket resent = packets[0];
    resent.frame.nPacketType = PACKET_VIDEO_P_RESEND;
    // The parity was computed over the head with the first type. If the stored copy kept the
    // resend type, that byte would come out wrong in packet 4 when it is rebuilt.
    receive(*store, resent, PACKET_VIDEO_P_RESEND);
    for (size_t i = 1; i < 4; ++i) receive(*store, packets[i], packets[i].frame.nPacketType);
    receive(*store, parity[0]);
    ASSERT_EQ(avCheckDecode(store.get(), 9), 0);
    EXPECT_TRUE(rebuiltMatches(*store, packets[4]));
    bool rebuilt = true;
    const pelx::Bytes stored = fecDataShard(*store, 9, 0, &rebuilt);
    EXPECT_EQ(stored[0], PACKET_VIDEO_P);

    // Once an older group holds data, a resend for a newer one is not taken.
    const std::vector<DataPacket> older = groupOf(8, 5, 1);
    receive(*store, older[0], older[0].frame.nPacketType);
    const std::vector<uint8_t> bytes = resent.carried();
    DataPacket late = resent;
    late.fec.nSerial = 1;
    // With group 9 gone, the resend finds no group of its own and an older one, group 8, still
    // held.
    dropFecGroup(*store, 9);
    EXPECT_EQ(avPutdecodeDataToFifo(store.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &late.fec,
                                    PACKET_VIDEO_P_RESEND),
              AV_ER_MEM_INSUFF);
}

TEST(FecGroups, PacketsThatDisagreeWithTheirGroupAreNotStored) {
    const std::vector<DataPacket> packets = groupOf(1, 4, 1);
    std::vector<AVFECParityPacket> parity = encode(packets);
    const auto store = pelx::makeOwned<AVFECDecodeGroups>();
    for (size_t i = 1; i < 4; ++i) receive(*store, packets[i], packets[i].frame.nPacketType);

    // A parity shard claiming another shape, a parity row the group lacks, data at a parity position.
    AVFECParityPacket forged = parity[0];
    forged.fec.nFECnValue = 3;
    forged.fec.nSerial = 3;
    receive(*store, forged);
    forged = parity[0];
    forged.fec.nSerial = 5;
    receive(*store, forged);
    DataPacket misplaced = packets[0];
    misplaced.fec.nSerial = 4;
    receive(*store, misplaced, PACKET_VIDEO_P);
    receive(*store, packets[1], PACKET_FEC);  // a data shard's bytes under the parity type, at a data serial
    EXPECT_EQ(avCheckDecode(store.get(), 1), kFecNotDecoded);

    // A shard over 1044 bytes or of no bytes is refused before it is copied.
    EXPECT_EQ(avPutdecodeDataToFifo(store.get(), parity[0].shard, 1045, &parity[0].fec, PACKET_FEC), 0);
    EXPECT_EQ(avPutdecodeDataToFifo(store.get(), parity[0].shard, 0, &parity[0].fec, PACKET_FEC), 0);
    EXPECT_EQ(avCheckDecode(store.get(), 1), kFecNotDecoded);

    // The true parity still decodes, so the packets turned away left the group as it was.
    receive(*store, parity[0]);
    ASSERT_EQ(avCheckDecode(store.get(), 1), 0);
    EXPECT_TRUE(rebuiltMatches(*store, packets[0]));
}

TEST(FecGroups, ARebuiltPacketFromAlteredParityFailsItsChecks) {
    const std::vector<DataPacket> packets = groupOf(2, 6, 1);
    std::vector<AVFECParityPacket> parity = encode(packets);
    const auto store = pelx::makeOwned<AVFECDecodeGroups>();
    for (size_t i = 1; i < 6; ++i) receive(*store, packets[i], packets[i].frame.nPacketType);
    // One loss and one parity leave nothing over to notice the change, so decoding still answers
    // 0. The error lands in the same byte of the rebuilt shard, which is 300 - 20 = 280 in the
    // payload.
    parity[0].shard[300] ^= 0x40;
    receive(*store, parity[0]);
    ASSERT_EQ(avCheckDecode(store.get(), 2), 0);
    EXPECT_FALSE(rebuiltMatches(*store, packets[0]));

    AVFrameHead head{};
    pelx::Bytes payload;
    uint8_t shard[kFECShardBytes] = {};
    // A shard of 1044 bytes has room for 1024 after the 20-byte head, so a length of 1025 would
    // reach one byte past its end.
    AVFrameHead tooLong{.nPacketType = PACKET_AUDIO, .nPayload = 1025};
    avCalculate_checksum(&tooLong, shard + sizeof(AVFrameHead), 1020);
    std::memcpy(shard, &tooLong, sizeof(tooLong));
    EXPECT_FALSE(readRebuiltPacket(shard, head, payload));
    // nPayload is not named and is therefore 0: a head without payload is refused as well.
    AVFrameHead empty{.nPacketType = PACKET_AUDIO};
    avCalculate_checksum(&empty, nullptr, 0);
    std::memcpy(shard, &empty, sizeof(empty));
    EXPECT_FALSE(readRebuiltPacket(shard, head, payload));
}

TEST(FecGroups, APeerCannotMakeUsHoldMoreThanTheBound) {
    const auto store = pelx::makeOwned<AVFECDecodeGroups>();
    // Groups of 60 data packets that never see parity, numbered across the wrap.
    const uint8_t n = 60;
    // The number wraps after 36 groups: 65500 to 65535, then 0 to 63. Each group offers 20 shards,
    // serials 0, 3 and on to 57, which makes 2000 in all.
    uint16_t group = 65500;
    for (int32_t count = 0; count < 100; ++count, ++group) {
        for (uint8_t serial = 0; serial < n; serial += 3) {
            DataPacket packet = groupOf(group, 1, 1)[0];
            packet.fec = {.nFECGroup = group, .nSerial = serial, .nFECnValue = n, .nFECkValue = 1};
            receive(*store, packet, PACKET_AUDIO);
            // Checked after each packet, so the bound has to hold while old groups make way and
            // not just at the end.
            ASSERT_LE(store->shardsHeld, kMaxFecShards);
        }
    }
    const uint16_t newest = static_cast<uint16_t>(group - 1);
    // fecDataCount gives the n that the group announced, 60, although 20 of its packets were
    // offered; 0 means that the group is not held.
    EXPECT_EQ(fecDataCount(*store, newest), n);
    EXPECT_EQ(fecDataCount(*store, 65500), 0);
    size_t held = 0;
    for (const AVFECDecodeGroup& g : store->groups) held += g.inUse ? 1 : 0;
    EXPECT_LE(held, kMaxFecGroups);

    // Full, a packet of a group older than everything held is refused rather than displacing newer ones.
    DataPacket old = groupOf(1, 1, 1)[0];
    // The newest group is 63, and 63 - 200 = -137 wraps to 65399, which is older than 65500, the
    // first group offered.
    old.fec = {
        .nFECGroup = static_cast<uint16_t>(newest - 200), .nSerial = 0, .nFECnValue = n, .nFECkValue = 1};
    const std::vector<uint8_t> bytes = old.carried();
    EXPECT_EQ(avPutdecodeDataToFifo(store.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &old.fec,
                                    PACKET_AUDIO),
              AV_ER_MEM_INSUFF);
    EXPECT_EQ(fecDataCount(*store, newest), n);
}

TEST(FecGroups, PacketsOfRandomShapesNeverBreakTheStore) {
    // A peer that picks group numbers, shapes, serials and sizes at will, among a few real groups.
    const auto store = pelx::makeOwned<AVFECDecodeGroups>();
    std::mt19937 random(11);
    uint8_t bytes[kFECShardBytes + 16] = {};
    int32_t decodes = 0;
    for (int32_t round = 0; round < 20000; ++round) {
        // Three in four serials are drawn from 0 to 7 and half the shapes have n = 4, so that
        // groups can fill up among the noise. Serials up to 255 and a k of 0 occur too.
        const AVFECHead fec{.nFECGroup = static_cast<uint16_t>(random() % 40),
                            .nSerial = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 8),
                            .nFECnValue = static_cast<uint8_t>(random() % 2 == 0 ? 4 : random()),
                            .nFECkValue = static_cast<uint8_t>(random() % 4)};
        const uint8_t type = static_cast<uint8_t>(random() % 2 == 0 ? uint32_t{PACKET_FEC} : random() % 13);
        // At most sizeof(bytes) - 1: up to 15 bytes more than a shard may have, yet within the
        // source buffer.
        const auto size = static_cast<int32_t>(random() % sizeof(bytes));
        for (int32_t i = 0; i < 8; ++i) bytes[random() % sizeof(bytes)] = static_cast<uint8_t>(random());
        avPutdecodeDataToFifo(store.get(), bytes, size, &fec, type);
        const int32_t decoded = avCheckDecode(store.get(), fec.nFECGroup);
        ASSERT_TRUE(decoded == 0 || decoded == kFecNotDecoded) << decoded;
        if (decoded == 0) {
            ++decodes;
            // Dropped at once, so that the group number can return with another shape.
            dropFecGroup(*store, fec.nFECGroup);
        }
        ASSERT_LE(store->shardsHeld, kMaxFecShards);
    }
    // Without one decode, the rounds would have passed without reaching the rebuilding code.
    EXPECT_GT(decodes, 0);
    // These are all the numbers the loop can draw, so the count must return to 0; a shard leaked
    // or counted twice would show here.
    for (uint16_t group = 0; group < 40; ++group) dropFecGroup(*store, group);
    EXPECT_EQ(store->shardsHeld, 0U);
}

TEST(FecGroups, TheDecodeWindowDropsOlderGroupsAcrossTheWrap) {
    const auto store = pelx::makeOwned<AVFECDecodeGroups>();
    for (const uint16_t group : {65534, 65535, 0, 1})
        receive(*store, groupOf(group, 2, 1)[0], PACKET_VIDEO_P);
    // Age is judged by 16-bit distance, which puts 65535 one before 0. A plain comparison would
    // find nothing below 0 and keep all four groups.
    dropFecGroupsBefore(*store, 0);
    EXPECT_EQ(fecDataCount(*store, 65534), 0);
    EXPECT_EQ(fecDataCount(*store, 65535), 0);
    EXPECT_EQ(fecDataCount(*store, 0), 2);
    EXPECT_EQ(fecDataCount(*store, 1), 2);
    // One packet each for groups 0 and 1; the 2 in the lines above is the n they announced.
    EXPECT_EQ(store->shardsHeld, 2U);
}

TEST(FecGroups, SenderDropsAGroupThatGoesWrong) {
    const auto store = pelx::makeOwned<AVFECEncodeGroup>();
    std::vector<DataPacket> packets = groupOf(4, 3, 1);
    const auto put = [&](const DataPacket& p) {
        return avPutEncodeDataToFifo(store.get(), p.payload.data(), p.frame.nPayload, &p.fec, &p.frame);
    };
    EXPECT_EQ(put(packets[0]), kFecGroupOpen);
    EXPECT_EQ(put(packets[0]), AV_ER_MEM_INSUFF);  // a position already held

    // Position 0 is free again, which shows that the error dropped the whole group and not just
    // the second copy.
    EXPECT_EQ(put(packets[0]), kFecGroupOpen);
    DataPacket reshaped = packets[1];
    reshaped.fec.nFECnValue = 4;
    EXPECT_EQ(put(reshaped), kFecEncodeFailed);
    EXPECT_FALSE(store->open);

    // A packet of the next group leaves the unfinished one behind; that group then completes alone.
    EXPECT_EQ(put(packets[0]), kFecGroupOpen);
    const std::vector<DataPacket> next = groupOf(5, 3, 1);
    EXPECT_EQ(put(next[0]), kFecGroupOpen);
    EXPECT_EQ(put(next[1]), kFecGroupOpen);
    // Completing on its own third packet shows that packet 0 of group 4 did not count towards
    // group 5.
    EXPECT_EQ(put(next[2]), 0);
    EXPECT_EQ(encodedParity(*store).size(), 1U);
    EXPECT_EQ(encodedParity(*store)[0].fec.nFECGroup, 5);
    dropEncodedParity(*store);
    EXPECT_TRUE(encodedParity(*store).empty());

    // A group whose first packets never came cannot be encoded.
    EXPECT_EQ(put(packets[2]), kFecEncodeFailed);
}

}  // namespace
