#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "window/cubic_window.h"

using namespace pelx::rdt;

namespace {

constexpr uint64_t kStartUs = 1'700'000'000'000'000;
constexpr uint32_t kLongQueue = 100000;

uint64_t after(double seconds) {
    return kStartUs + static_cast<uint64_t>(std::llround(seconds * 1e6));
}

CubicWindow lostAt(uint16_t wmax) {
    CubicWindow window;
    window.SendBandWidthCnt = wmax;
    noteSlowSend(window, kStartUs);
    return window;
}

TEST(RdtCubeRoot, RoundsDown) {
    struct Case {
        uint32_t x;
        int32_t root;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{7, 1}, Case{8, 2}, Case{400, 7}, Case{4913, 17},
                         Case{5000, 17}, Case{32500, 31}, Case{32767, 31}, Case{32768, 32},
                         Case{4291015624, 1624}, Case{4291015625, 1625}, Case{UINT32_MAX, 1625}}) {
        EXPECT_EQ(icbrt(c.x), c.root) << c.x;
    }
}

TEST(RdtWindow, StartsJustBelowTheInitialWindowAndFollowsTheCurveWithinTheQueue) {
    CubicWindow window;
    startWindow(window, kStartUs);
    EXPECT_EQ(window.SendBandWidthCnt, kDefaultInitialWindow);
    EXPECT_EQ(window.nLostSendBandWidthCnt, kDefaultInitialWindow);

    struct Point {
        double seconds;
        uint16_t window;
    };
    for (const Point point : {Point{0, 995}, Point{1, 999}, Point{1.7, 1000}, Point{6.7, 1125},
                              Point{11.7, 2000}, Point{60, 6500}, Point{3 * 3600, 6500}}) {
        EXPECT_EQ(updateWindow(window, after(point.seconds), kLongQueue, 0, 0), point.window)
            << point.seconds;
        EXPECT_EQ(updateWindow(window, after(point.seconds), 999, 0, 0),
                  std::min<uint16_t>(point.window, 1000));
    }
    // Whatever the curve, no more than the queue and one.
    EXPECT_EQ(updateWindow(window, after(6.7), 3, 0, 0), 4);
    EXPECT_EQ(updateWindow(window, after(60), 3, 0, 0), 4);
    EXPECT_EQ(window.nLostSendBandWidthCnt, kDefaultInitialWindow);
}

TEST(RdtWindow, TheMinimumHoldsOnlyWhenEnoughIsQueuedAndTheMaximumAlways) {
    CubicWindow small = lostAt(80);
    EXPECT_EQ(updateWindow(small, kStartUs, 78, 0, 0), 80);
    EXPECT_EQ(updateWindow(small, kStartUs, 77, 0, 0), 78);
    EXPECT_EQ(updateWindow(small, kStartUs, 10, 0, 0), 11);

    CubicWindow large = lostAt(6500);
    EXPECT_EQ(updateWindow(large, kStartUs, kLongQueue, 0, 0), 6470);
    for (const double seconds : {3.1, 5.0, 100.0}) {
        EXPECT_EQ(updateWindow(large, after(seconds), kLongQueue, 0, 0), 6500) << seconds;
    }
}

TEST(RdtWindow, ALossRestartsTheCurveFromTheWindowThatThePacketWentOutIn) {
    CubicWindow window;
    startWindow(window, kStartUs);
    ASSERT_EQ(updateWindow(window, after(11.7), kLongQueue, 0, 0), 2000);
    noteResend(window, 1000, after(20));
    EXPECT_EQ(updateWindow(window, after(20), kLongQueue, 0, 0), 995);

    ASSERT_EQ(updateWindow(window, after(31.7), kLongQueue, 0, 0), 2000);
    noteSlowSend(window, after(40));
    EXPECT_EQ(window.nLostSendBandWidthCnt, 2000);
    EXPECT_LT(updateWindow(window, after(40), kLongQueue, 0, 0), 2000);
}

TEST(RdtWindow, AClockSetBackLeavesTheWindowAndRestartsTheCurveThere) {
    CubicWindow window;
    startWindow(window, kStartUs);
    ASSERT_EQ(updateWindow(window, after(6.7), kLongQueue, 0, 0), 1125);
    const uint64_t back = kStartUs - 60'000'000;
    EXPECT_EQ(updateWindow(window, back, kLongQueue, 0, 0), 1125);
    EXPECT_EQ(window.lossTimeUs, back);
    EXPECT_EQ(updateWindow(window, back + 6'700'000, kLongQueue, 0, 0), 1125);
}

class WindowSettings : public testing::Test {
protected:
    ~WindowSettings() override {
        unsetenv("RDT_INITIAL_CWND_SIZE");
        unsetenv("RDT_MIN_CWND_SIZE");
        gCubicInitialWindow = kDefaultInitialWindow;
        gCubicMinWindow = kDefaultMinWindow;
    }

    static void read(const char* name, const char* value) {
        setenv(name, value, 1);
        readWindowSettings();
    }
};

TEST_F(WindowSettings, ValidValuesStayForLaterStreamsAndOthersAreIgnored) {
    struct Case {
        const char* variable;
        const char* value;
        uint32_t initial;
        uint32_t least;
    };
    const Case cases[] = {
        {"RDT_MIN_CWND_SIZE", "6499", 1000, 6499},   {"RDT_MIN_CWND_SIZE", "6500", 1000, 6499},
        {"RDT_MIN_CWND_SIZE", "0", 1000, 6499},      {"RDT_MIN_CWND_SIZE", "1", 1000, 1},
        {"RDT_INITIAL_CWND_SIZE", "0", 1000, 1},     {"RDT_INITIAL_CWND_SIZE", "-5", 1000, 1},
        {"RDT_INITIAL_CWND_SIZE", "x", 1000, 1},     {"RDT_INITIAL_CWND_SIZE", "300", 300, 1},
        {"RDT_INITIAL_CWND_SIZE", "70000", 6500, 1},
    };
    for (const Case& c : cases) {
        read(c.variable, c.value);
        EXPECT_EQ(gCubicInitialWindow, c.initial) << c.variable << "=" << c.value;
        EXPECT_EQ(gCubicMinWindow, c.least) << c.variable << "=" << c.value;
    }

    // The minimum counts at every update; the initial window when a stream starts.
    CubicWindow window = lostAt(80);
    read("RDT_MIN_CWND_SIZE", "200");
    EXPECT_EQ(updateWindow(window, kStartUs, kLongQueue, 0, 0), 200);
    startWindow(window, kStartUs);
    EXPECT_EQ(window.SendBandWidthCnt, 6500);
}

}  // namespace
