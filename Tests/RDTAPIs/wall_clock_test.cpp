// The wall clock set forward or back in mid-transfer, over a link that loses packets: the stream's
// retransmission timer, round-trip estimate and heartbeat must not follow it, and the transfer goes on to
// its last byte, both ways.
#include "Support/wall_clock.h"
#include "RDTAPIs/rdt_support.h"
#include "Support/end_to_end.h"

namespace {

using namespace test;

constexpr uint64_t kBytes = 8ull << 20;

class WallClock : public testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(WallClock, MovedInMidTransferLeavesItGoingOn) {
    const lab::Impairment link{.loss = 0.02, .delay = 2ms};
    Pair pair({.link = link}, [](int32_t sid, lab::Channel& test) {
        const RdtModule rdt;
        const int32_t id = RDT_Create(sid, 20000, 1);
        ASSERT_GE(id, 0);
        auto reading = std::async(std::launch::async, [&] { return readPattern(id, 1, kBytes); });
        EXPECT_EQ(writePattern(id, 2, kBytes), 0);
        EXPECT_EQ(reading.get().rightBytes, kBytes);
        test.meet("read");
        EXPECT_EQ(RDT_Destroy(id), 0);
    });
    const RdtModule rdt;
    const int32_t id = RDT_Create(pair.sid(), 20000, 1);
    ASSERT_GE(id, 0);
    auto writing = std::async(std::launch::async, [&] { return writePattern(id, 1, kBytes); });
    ASSERT_EQ(readPattern(id, 2, kBytes / 2).rightBytes, kBytes / 2);
    shiftWallClock(GetParam());
    const ReadOutcome rest = readPattern(id, 2, kBytes / 2, 20000, kBytes / 2);
    EXPECT_EQ(rest.rightBytes, kBytes / 2);
    EXPECT_EQ(rest.error, 0);
    EXPECT_EQ(writing.get(), 0);
    pair.peer().meet("read");
    EXPECT_EQ(RDT_Destroy(id), 0);
}

// A month is more than half of the tick's range.
INSTANTIATE_TEST_SUITE_P(ForwardAndBack, WallClock,
                         testing::Values(std::chrono::hours(1), -std::chrono::hours(1),
                                         std::chrono::hours(30 * 24)),
                         [](const auto& each) {
                             return each.param < std::chrono::hours(0)   ? "Back"
                                    : each.param > std::chrono::hours(1) ? "Month"
                                                                         : "Forward";
                         });

}  // namespace
