#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "protocol/packet_head.h"

using namespace pelx;
using namespace pelx::rdt;

namespace {

RDTPacketHead_t header(uint8_t type, U64 id = {0, 0}, uint16_t size = 0) {
    return {kMagicWords, type, kRevision, size, id, 1, 7, 0};
}

std::vector<uint8_t> datagram(const RDTPacketHead_t& head, size_t bodyBytes) {
    std::vector<uint8_t> bytes(kHeaderBytes + bodyBytes, 0xAB);
    ByteWriter writer(bytes);
    writeHeader(writer, head);
    return bytes;
}

TEST(RdtIdentifiers, CountPastTheLastLowWordIntoTheHighWordAndCompareHighWordsFirst) {
    struct Step {
        U64 from;
        U64 to;
    };
    for (const Step step :
         {Step{{0, 0}, {1, 0}}, Step{{0xEFFFFFFF, 7}, {0xF0000000, 7}}, Step{{0xF0000000, 7}, {0, 8}}}) {
        U64 id = step.from;
        U64_add(&id);
        EXPECT_EQ(id, step.to) << step.from.low << "," << step.from.high;
    }

    const U64 later{5, 1};
    const U64 earlier{0xF0000000, 0};
    EXPECT_EQ(U64_compare(&later, &earlier), 1);
    EXPECT_EQ(U64_compare(&earlier, &later), -1);
    EXPECT_EQ(U64_compare(&later, &later), 0);
    EXPECT_LT((U64{0xF0000000, 0xFFFFFFFE}), kFinId);

    U64 copy{};
    U64_copy(&later, &copy);
    EXPECT_EQ(copy, later);
    U64_zero(&copy);
    EXPECT_EQ(copy, kFirstId);
}

TEST(RdtDatagram, HeaderIsLittleEndianAndRoundTrips) {
    const RDTPacketHead_t sent = header(RDT_MSG_DATA, {0x01020304, 0x05060708}, 3);
    const std::vector<uint8_t> bytes = datagram(sent, 3);
    const uint8_t front[] = {0x5A, 0x97, 0xC2, 0xF1, RDT_MSG_DATA, kRevision, 3, 0, 4, 3, 2, 1, 8, 7, 6, 5};
    EXPECT_EQ(std::memcmp(bytes.data(), front, sizeof front), 0);

    const auto parsed = parseDatagram(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(std::memcmp(&parsed->head, &sent, sizeof sent), 0);
    EXPECT_EQ(parsed->body.size(), 3U);
    EXPECT_EQ(parsed->body[0], 0xAB);
}

TEST(RdtDatagram, WhatDoesNotFitIsDropped) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> swappedMagic = datagram(header(RDT_MSG_HEARTBIT), 0);
    std::reverse(swappedMagic.begin(), swappedMagic.begin() + 4);
    std::vector<uint8_t> shortOne = datagram(header(RDT_MSG_HEARTBIT), 0);
    shortOne.pop_back();
    const Case cases[] = {
        {"19 bytes", shortOne},
        {"magic in the other order", swappedMagic},
        {"data body cut short", datagram(header(RDT_MSG_DATA, {}, 100), 99)},
        {"urgent body cut short", datagram(header(RDT_MSG_URGENT_DATA, {}, 2), 1)},
        {"data body above the payload", datagram(header(RDT_MSG_DATA, {}, 1281), 1281)},
    };
    for (const Case& dropped : cases) EXPECT_FALSE(parseDatagram(dropped.bytes)) << dropped.what;

    EXPECT_TRUE(parseDatagram(datagram(header(RDT_MSG_DATA, {}, 1280), 1280)));
    EXPECT_TRUE(parseDatagram(datagram(header(RDT_MSG_HEARTBIT), 0)));
}

std::vector<uint8_t> sackBody(uint32_t count, std::vector<SackRange> ranges) {
    std::vector<uint8_t> body(8 + 16 * ranges.size());
    ByteWriter writer(body);
    writer.write(uint32_t{0});
    writer.write(count);
    for (const SackRange& range : ranges) {
        writer.write(range.start);
        writer.write(range.end);
    }
    return body;
}

TEST(RdtSelectiveAck, HonoursFourRangesAtMostAndDropsABodyShorterThanItsRanges) {
    const std::vector<SackRange> six{{{1, 0}, {2, 0}}, {{4, 0}, {4, 0}}, {{6, 0}, {9, 0}},
                                     {{0, 1}, {3, 1}}, {{5, 1}, {5, 1}}, {{7, 1}, {7, 1}}};
    const auto nine = parseSackRanges(sackBody(9, six));
    ASSERT_TRUE(nine);
    ASSERT_EQ(nine->count, 4);
    EXPECT_EQ(nine->range[3].start, (U64{0, 1}));
    EXPECT_EQ(nine->range[3].end, (U64{3, 1}));

    // A whole datagram of 92 bytes as the stream builds it, and as a peer may cut it.
    const auto one = parseSackRanges(sackBody(1, {{{3, 0}, {5, 0}}}));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->count, 1);
    EXPECT_EQ(one->range[0].end, (U64{5, 0}));
    EXPECT_TRUE(parseSackRanges(sackBody(0, {})));

    EXPECT_FALSE(parseSackRanges(sackBody(2, {{{3, 0}, {5, 0}}})));
    std::vector<uint8_t> cut = sackBody(1, {{{3, 0}, {5, 0}}});
    cut.pop_back();
    EXPECT_FALSE(parseSackRanges(cut));
    EXPECT_FALSE(parseSackRanges(sackBody(1, {{{5, 0}, {3, 0}}})));
}

TEST(RdtAnswers, RetypeTheReceivedHeaderAndGoToTheRightStream) {
    RDTPacketHead_t data = header(RDT_MSG_DATA, {9, 2}, 700);
    data.RevVersion = 4;
    data.send = 3;
    data.CRC = 0x1234;
    const RDTPacketHead_t answer = answerHeaderFor(data, 42);
    EXPECT_EQ(answer.MsgType, RDT_MSG_DATA_ACK);
    EXPECT_EQ(answer.RevVersion, kRevision);
    EXPECT_EQ(answer.Size, 0);
    EXPECT_EQ(answer.Reserved, 42);
    EXPECT_EQ(answer.ID, data.ID);
    EXPECT_EQ(answer.send, 3);
    EXPECT_EQ(answer.CRC, 0x1234);

    // A heartbeat's answer carries the index that the heartbeat announced.
    const RDTPacketHead_t heartbeat = header(RDT_MSG_HEARTBIT);
    EXPECT_EQ(answerHeaderFor(heartbeat, 42).MsgType, RDT_MSG_HEARTBIT_ACK);
    EXPECT_EQ(answerHeaderFor(heartbeat, 42).Reserved, heartbeat.Reserved);
    for (const uint8_t type : {RDT_MSG_FIN, RDT_MSG_URGENT_DATA, RDT_MSG_ABORT}) {
        EXPECT_EQ(answerHeaderFor(header(type), 42).MsgType, type + kAnswerTypeOffset);
    }
}

TEST(RdtRouting, AMessageNamesItsStreamByIndexButAHeartbeatNamesItsSender) {
    struct Case {
        uint8_t type;
        uint8_t revision;
        uint8_t reserved;
        std::optional<uint8_t> addressed;
        std::optional<uint8_t> announced;
    };
    const Case cases[] = {
        {RDT_MSG_DATA, 5, 12, 12, std::nullopt},       {RDT_MSG_DATA_ACK2, 5, 0, std::nullopt, std::nullopt},
        {RDT_MSG_HEARTBIT_ACK, 5, 3, 3, std::nullopt}, {RDT_MSG_HEARTBIT, 5, 7, std::nullopt, 7},
        {RDT_MSG_HEARTBIT, 4, 7, std::nullopt, 7},     {RDT_MSG_HEARTBIT, 3, 7, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        RDTPacketHead_t head = header(c.type);
        head.RevVersion = c.revision;
        head.Reserved = c.reserved;
        EXPECT_EQ(addressedIndex(head), c.addressed) << int{c.type} << "/" << int{c.revision};
        EXPECT_EQ(announcedIndex(head), c.announced) << int{c.type} << "/" << int{c.revision};
    }
}

}  // namespace
