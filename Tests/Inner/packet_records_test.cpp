#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "packet/checksum.h"
#include "packet/datagram.h"

namespace {

using namespace pelx::av;
using pelx::Bytes;

constexpr AVNewPacketHead head(uint8_t type, uint8_t flags = 0, uint16_t serial = 0) {
    return {.payLoadType = type, .flags = flags, .version = kPacketVersion, .nSerialNo = serial};
}

constexpr AVFrameHead frameHead(uint8_t type, uint16_t payload, uint16_t position = 0, uint16_t count = 1) {
    return {.nPacketType = type,
            .nPacketNo = 70,
            .nSequenceCount = count,
            .nSequenceNo = position,
            .nPayload = payload,
            .nFrmNo = 0x01020304,
            .nAVFrmNo = 9};
}

std::vector<uint8_t> payloadOf(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

bool sameBytes(Bytes a, Bytes b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool sameFrame(const AVFrameHead& a, const AVFrameHead& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

/// Builds a datagram into its own buffer.
struct Built {
    uint8_t buffer[kNewPacketBodyBytes + sizeof(AVNewPacketHead)] = {};
    size_t size = 0;
    Bytes bytes() const { return {buffer, size}; }
};

TEST(PacketRecords, FramePacketsRoundTripInEveryForm) {
    const AVStatistic statistic{.nTimestamp = 0xBEEF, .nRespondTime = 35};
    const AVFECHead dataFec{.nFECGroup = 65535, .nSerial = 19, .nFECnValue = 20, .nFECkValue = 1};
    const AVFECHead parityFec{.nFECGroup = 4, .nSerial = 20, .nFECnValue = 20, .nFECkValue = 1};
    const AVFECHead noFec{};
    struct Case {
        const char* name;
        AVNewPacketHead head;
        const AVStatistic* statistic;
        const AVFECHead* fec;
        AVFrameHead frame;
        size_t size;  ///< Of the whole datagram.
    };
    AVFrameHead last = frameHead(PACKET_VIDEO_I, 1024, 60, 3);
    last.nFlags = kLastPacket;
    AVFrameHead io = frameHead(PACKET_IOCTRL, 12);
    io.nFlags = OPCODE_AV_IOCTRL_EXIT;
    const Case kCases[] = {
        {"largest data packet", head(PACKET_FEC, kLastPacket), &statistic, &dataFec, last, 1068},
        {"audio, no statistic", head(PACKET_AUDIO), nullptr, nullptr, frameHead(PACKET_AUDIO, 300, 1, 2),
         328},
        {"IO exit", head(PACKET_IOCTRL, OPCODE_AV_IOCTRL_EXIT), nullptr, nullptr, io, 40},
        {"IO inside FEC", head(PACKET_FEC), nullptr, &noFec, io, 48},
        {"parity", head(PACKET_FEC), nullptr, &parityFec, frameHead(PACKET_FEC, 1044), 1080},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> payload = payloadOf(c.frame.nPayload);
        Built built;
        built.size = writeFramePacket(built.buffer, c.head, c.statistic, c.fec, c.frame, payload);
        ASSERT_EQ(built.size, c.size);

        Datagram read;
        ASSERT_TRUE(readDatagram(built.bytes(), read));
        EXPECT_EQ(read.form, c.fec != nullptr ? DatagramForm::fecPacket : DatagramForm::framePacket);
        EXPECT_EQ(read.head.payLoadType, c.head.payLoadType);
        EXPECT_EQ(read.head.nSerialNo, c.head.nSerialNo);
        EXPECT_EQ(read.hasStatistic, c.statistic != nullptr);
        EXPECT_EQ((read.head.flags & kStatisticFollows) != 0, c.statistic != nullptr);
        EXPECT_EQ(read.statistic.nTimestamp, c.statistic != nullptr ? 0xBEEF : 0);
        EXPECT_EQ(std::memcmp(&read.fec, c.fec != nullptr ? c.fec : &noFec, sizeof(AVFECHead)), 0);
        EXPECT_TRUE(sameFrame(read.frame, c.frame));
        EXPECT_TRUE(sameBytes(read.payload, payload));
    }
}

TEST(PacketRecords, AcknowledgementsStatisticsAndTheirAnswersRoundTrip) {
    Built none;
    none.size = writeAcknowledgement(none.buffer, head(PACKET_AVFRAME_ACK, 0, 3), {.nPacketNo = 65530}, {});
    EXPECT_EQ(none.size, 24U);
    Datagram read;
    ASSERT_TRUE(readDatagram(none.bytes(), read));
    EXPECT_EQ(read.form, DatagramForm::acknowledgement);
    EXPECT_EQ(read.ack.nPacketNo, 65530);
    EXPECT_EQ(read.ack.nLostCount, 0);

    const uint16_t lost[] = {2, 5, 65535};
    Built three;
    three.size = writeAcknowledgement(three.buffer, head(PACKET_AVFRAME_ACK),
                                      {.nIOPacketNo = 8, .nSerialNo = 77}, lost);
    EXPECT_EQ(three.size, 28U);
    ASSERT_TRUE(readDatagram(three.bytes(), read));
    EXPECT_EQ(read.ack.nLostCount, 3);
    EXPECT_EQ(read.ack.nIOPacketNo, 8);
    EXPECT_EQ(read.ack.nSerialNo, 77);
    EXPECT_EQ(read.lostAt(0), 2);
    EXPECT_EQ(read.lostAt(2), 65535);

    std::vector<uint16_t> most(kMaxLostEntries, 1);
    Built full;
    EXPECT_EQ(writeAcknowledgement(full.buffer, head(PACKET_AVFRAME_ACK), {}, most),
              8 + 14 + 2 * kMaxLostEntries);
    most.push_back(1);
    EXPECT_EQ(writeAcknowledgement(full.buffer, head(PACKET_AVFRAME_ACK), {}, most), 0U);

    Built statistic;
    statistic.size = writeStatistic(statistic.buffer, 12, {.nTimestamp = 500, .nRespondTime = 20});
    EXPECT_EQ(statistic.size, 16U);
    ASSERT_TRUE(readDatagram(statistic.bytes(), read));
    EXPECT_EQ(read.form, DatagramForm::statistic);
    EXPECT_EQ(read.head.flags, kStatisticFollows);
    EXPECT_EQ(read.statistic.nRespondTime, 20);

    Built answer;
    answer.size = writeStatisticAnswer(answer.buffer, {.nTimestamp = 500, .nLostRate = 5, .nDropRate = 1});
    EXPECT_EQ(answer.size, 20U);
    ASSERT_TRUE(readDatagram(answer.bytes(), read));
    EXPECT_EQ(read.form, DatagramForm::statisticAnswer);
    EXPECT_EQ(read.head.nSerialNo, 0);
    EXPECT_EQ(read.statisticAnswer.nLostRate, 5);
    EXPECT_EQ(read.statisticAnswer.nDropRate, 1);
}

TEST(PacketRecords, LoginsAndUnknownTypesAreNotReadAsFrames) {
    uint8_t login[24] = {PACKET_IOCTRL, OPCODE_AV_LOGIN_1_RESP, 11};
    Datagram read;
    ASSERT_TRUE(readDatagram(login, read));
    EXPECT_EQ(read.form, DatagramForm::login);
    EXPECT_EQ(read.payload.size(), sizeof(login));

    const uint8_t inner[8] = {PACKET_IOCTRL_INNER};
    ASSERT_TRUE(readDatagram(inner, read));
    EXPECT_EQ(read.form, DatagramForm::unknown);
    EXPECT_FALSE(readDatagram(Bytes(inner, 7), read));
}

/// A valid FEC data packet, which each case below breaks in one place.
struct FecPacket {
    AVNewPacketHead head = ::head(PACKET_FEC, kStatisticFollows);
    AVStatistic statistic{};
    AVFECHead fec{.nFECGroup = 1, .nSerial = 3, .nFECnValue = 20, .nFECkValue = 1};
    AVFrameHead frame = frameHead(PACKET_VIDEO_P, 100, 2, 4);
    uint8_t payload[1100] = {};
    size_t trim = 0;  ///< Bytes cut off the end.

    bool read() const {
        uint8_t bytes[sizeof(*this)];
        pelx::ByteWriter writer(bytes);
        writer.write(head);
        if ((head.flags & kStatisticFollows) != 0) writer.write(statistic);
        writer.write(fec);
        writer.write(frame);
        writer.append(Bytes(payload, frame.nPayload <= sizeof(payload) ? frame.nPayload : sizeof(payload)));
        Datagram datagram;
        return readDatagram(Bytes(bytes, writer.size() - trim), datagram);
    }
};

TEST(PacketRecords, RefusesWhatBreaksItsForm) {
    ASSERT_TRUE(FecPacket{}.read());
    const std::pair<const char*, std::function<void(FecPacket&)>> kBreaks[] = {
        {"payload cut short", [](FecPacket& p) { p.trim = 1; }},
        {"no statistic after its flag", [](FecPacket& p) { p.trim = p.frame.nPayload + 20 + 8 + 1; }},
        {"payload over 1024", [](FecPacket& p) { p.frame.nPayload = 1025; }},
        {"no packets in the frame", [](FecPacket& p) { p.frame.nSequenceCount = 0; }},
        {"empty data packet", [](FecPacket& p) { p.frame.nPayload = 0; }},
        {"empty later IO packet",
         [](FecPacket& p) {
             p.fec = {};
             p.frame = frameHead(PACKET_IOCTRL, 0, 1, 2);
         }},
        {"position past the count", [](FecPacket& p) { p.frame.nSequenceNo = 4; }},
        {"frame information over the payload",
         [](FecPacket& p) {
             p.frame.nFlags = kLastPacket;
             p.frame.nSequenceNo = 101;
         }},
        {"unknown carried type", [](FecPacket& p) { p.frame.nPacketType = 2; }},
        {"n of 0", [](FecPacket& p) { p.fec.nFECnValue = 0; }},
        {"more than 255 shards",
         [](FecPacket& p) {
             p.fec.nFECnValue = 250;
             p.fec.nFECkValue = 6;
         }},
        {"serial past the group", [](FecPacket& p) { p.fec.nSerial = 21; }},
        {"data at a parity position", [](FecPacket& p) { p.fec.nSerial = 20; }},
        {"parity at a data position", [](FecPacket& p) { p.frame = frameHead(PACKET_FEC, 1044); }},
        {"parity outside a group",
         [](FecPacket& p) {
             p.fec = {};
             p.frame = frameHead(PACKET_FEC, 1044);
         }},
        {"parity over its shard",
         [](FecPacket& p) {
             p.fec.nSerial = 20;
             p.frame = frameHead(PACKET_FEC, 1045);
         }},
        {"IO inside a group", [](FecPacket& p) { p.frame = frameHead(PACKET_IOCTRL, 10); }},
        {"first IO packet shorter than its type",
         [](FecPacket& p) {
             p.fec = {};
             p.frame = frameHead(PACKET_IOCTRL, 3);
         }},
    };
    for (const auto& [name, breakIt] : kBreaks) {
        FecPacket packet;
        breakIt(packet);
        EXPECT_FALSE(packet.read()) << name;
    }

    FecPacket parity;
    parity.fec.nSerial = 20;
    parity.frame = frameHead(PACKET_FEC, 1044);
    EXPECT_TRUE(parity.read());
}

TEST(PacketRecords, RefusesAcknowledgementsWhoseListIsLongOrShort) {
    uint8_t bytes[8 + 14 + 2 * 640] = {PACKET_AVFRAME_ACK};
    const auto withCount = [&](uint16_t count, size_t size) {
        std::memcpy(bytes + 8 + 6, &count, sizeof(count));
        Datagram read;
        return readDatagram(Bytes(bytes, size), read);
    };
    EXPECT_TRUE(withCount(632, 8 + 14 + 2 * 632));
    EXPECT_FALSE(withCount(633, sizeof(bytes)));
    EXPECT_FALSE(withCount(3, 8 + 14 + 5));
    EXPECT_FALSE(withCount(0, 8 + 13));
}

TEST(PacketRecords, WhatIsReadFromNoiseStaysWithinTheDatagram) {
    // Valid datagrams of every form with a few bytes changed, or cut short.
    Built seeds[4];
    const std::vector<uint8_t> payload = payloadOf(600);
    const AVFECHead fec{.nFECGroup = 1, .nSerial = 2, .nFECnValue = 10, .nFECkValue = 2};
    const AVStatistic statistic{};
    const uint16_t lost[] = {1, 2, 3, 4};
    seeds[0].size = writeFramePacket(seeds[0].buffer, head(PACKET_FEC), &statistic, &fec,
                                     frameHead(PACKET_VIDEO_P, 600, 1, 3), payload);
    seeds[1].size = writeFramePacket(seeds[1].buffer, head(PACKET_IOCTRL, OPCODE_AV_IOCTRL_USER), nullptr,
                                     nullptr, frameHead(PACKET_IOCTRL, 600), payload);
    seeds[2].size = writeAcknowledgement(seeds[2].buffer, head(PACKET_AVFRAME_ACK), {}, lost);
    seeds[3].size = writeStatistic(seeds[3].buffer, 1, statistic);
    std::mt19937 random(5);
    for (int32_t round = 0; round < 20000; ++round) {
        const Built& seed = seeds[round % 4];
        ASSERT_GT(seed.size, 0U);
        std::vector<uint8_t> bytes(seed.buffer, seed.buffer + seed.size);
        for (int32_t change = 0; change < 3; ++change)
            bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        bytes.resize(bytes.size() - random() % 3);
        Datagram read;
        if (!readDatagram(bytes, read)) continue;
        const auto within = [&](pelx::Bytes part) {
            return part.empty() ||
                   (part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size());
        };
        ASSERT_TRUE(within(read.payload) && within(read.lost)) << round;
        if (read.form == DatagramForm::framePacket || read.form == DatagramForm::fecPacket) {
            ASSERT_EQ(read.payload.size(), read.frame.nPayload);
            ASSERT_TRUE(isValidFrame(read.frame, read.form == DatagramForm::fecPacket ? &read.fec : nullptr));
        }
        if (read.form == DatagramForm::acknowledgement) {
            ASSERT_EQ(read.lost.size(), 2U * read.ack.nLostCount);
        }
    }
}

TEST(PacketRecords, WritersRefuseWhatAPeerWouldDrop) {
    Built built;
    const std::vector<uint8_t> big = payloadOf(1025);
    EXPECT_EQ(writeFramePacket(built.buffer, head(PACKET_AUDIO), nullptr, nullptr,
                               frameHead(PACKET_AUDIO, 1025), big),
              0U);
    EXPECT_EQ(writeFramePacket(built.buffer, head(PACKET_AUDIO), nullptr, nullptr,
                               frameHead(PACKET_AUDIO, 10), Bytes(big.data(), 9)),
              0U);
    // A FEC datagram needs its FEC head, and only it may carry one.
    EXPECT_EQ(writeFramePacket(built.buffer, head(PACKET_FEC), nullptr, nullptr, frameHead(PACKET_AUDIO, 9),
                               Bytes(big.data(), 9)),
              0U);
    const AVFECHead fec{};
    EXPECT_EQ(writeFramePacket(built.buffer, head(PACKET_AUDIO), nullptr, &fec, frameHead(PACKET_AUDIO, 9),
                               Bytes(big.data(), 9)),
              0U);
    uint8_t small[40];
    EXPECT_EQ(writeFramePacket(small, head(PACKET_AUDIO), nullptr, nullptr, frameHead(PACKET_AUDIO, 13),
                               Bytes(big.data(), 13)),
              0U);
    EXPECT_EQ(writeFramePacket(small, head(PACKET_AUDIO), nullptr, nullptr, frameHead(PACKET_AUDIO, 12),
                               Bytes(big.data(), 12)),
              40U);
}

TEST(PacketRecords, ChecksumSumsHeadAndPayloadIntoItsReservedBytes) {
    AVFrameHead head{.nPacketType = PACKET_VIDEO_I, .reserved = {0xAA, 0xBB}};
    const uint8_t payload[] = {1, 2, 3};
    EXPECT_EQ(avCalculate_checksum(&head, payload, 3), 11);
    EXPECT_EQ(head.reserved[0], 11);
    EXPECT_EQ(head.reserved[1], 0);

    // The sum wraps at 16 bits and is stored low byte first.
    AVFrameHead full = frameHead(PACKET_AUDIO, 1024);
    const std::vector<uint8_t> ones(1024, 0xFF);
    const uint16_t sum = avCalculate_checksum(&full, ones.data(), 1024);
    EXPECT_EQ(sum, static_cast<uint16_t>(1024 * 0xFF + PACKET_AUDIO + 70 + 1 + 4 + 4 + 3 + 2 + 1 + 9));
    EXPECT_EQ(full.reserved[0] | full.reserved[1] << 8, sum);
}

}  // namespace
