#include <gtest/gtest.h>

#include <chrono>

#include "Support/wall_clock.h"
#include "packet/sequence.h"

namespace {

struct Order {
    uint32_t a;
    uint32_t b;
    int32_t order;
};

TEST(PacketNumbers, OrderAcrossTheSixteenBitWrap) {
    constexpr Order kCases[] = {
        {1, 65535, 1}, {65535, 1, -1}, {32768, 0, 1},     {0, 32768, -1}, {32769, 0, -1},
        {0, 32769, 1}, {7, 7, 0},      {65535, 65534, 1}, {0, 65535, 1},  {100, 90, 1},
    };
    for (const Order& c : kCases) {
        const auto a = static_cast<uint16_t>(c.a);
        const auto b = static_cast<uint16_t>(c.b);
        EXPECT_EQ(compareUint16(a, b), c.order) << c.a << " against " << c.b;
        EXPECT_EQ(comparePacketNo(a, b), c.order) << c.a << " against " << c.b;
    }
}

TEST(PacketNumbers, FrameNumbersOrderAcrossTheThirtyTwoBitWrap) {
    constexpr Order kCases[] = {
        {0, 0xFFFFFFFF, 1},  {5, 3, 1},           {3, 5, -1}, {0x80000000, 0, 1},
        {0, 0x80000000, -1}, {0x80000001, 0, -1}, {9, 9, 0},  {2, 0xFFFFFFF0, 1},
    };
    for (const Order& c : kCases) {
        EXPECT_EQ(compareUint32(c.a, c.b), c.order) << c.a << " against " << c.b;
        EXPECT_EQ(compareFrmNo(c.a, c.b), c.order) << c.a << " against " << c.b;
    }
}

TEST(PacketNumbers, CountersHandOutTheirValueAndWrap) {
    AVSendNumbers numbers;
    _setPacketNo(&numbers, 65535);
    numbers.m_serialNo = 65535;
    numbers.m_IOPacketNo = 65535;
    uint16_t packet = 0;
    uint16_t serial = 0;
    uint16_t io = 0;
    _getPacketNo(&numbers, &packet);
    _getSerialNo(&numbers, &serial);
    _getIOPacketNo(&numbers, &io);
    EXPECT_EQ(packet, 65535);
    EXPECT_EQ(serial, 65535);
    EXPECT_EQ(io, 65535);
    EXPECT_EQ(numbers.m_packetNo, 0);
    EXPECT_EQ(numbers.m_serialNo, 0);
    EXPECT_EQ(numbers.m_IOPacketNo, 0);
    _getPacketNo(&numbers, &packet);
    EXPECT_EQ(packet, 0);
}

// BBR and pacing would stall for the hour by which the time of day is set back.
TEST(PacketNumbers, MicrosecondClockGoesOnWhateverTheTimeOfDay) {
    using namespace std::chrono;
    const uint64_t before = GetTimeInMicroSecond();
    test::shiftWallClock(-1h);
    const uint64_t unmoved = GetTimeInMicroSecond();
    test::shiftWallClock(1h);
    test::passTime(10s);
    const uint64_t after = GetTimeInMicroSecond();
    test::passTime(-10s);
    EXPECT_LT(unmoved - before, 1'000'000U);
    EXPECT_GE(after - before, 10'000'000U);
    EXPECT_LT(after - before, 11'000'000U);
}

}  // namespace
