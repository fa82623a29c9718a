#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "module/state.h"

namespace {

using namespace pelx::tunnel;

// Two settings of a session's buffer size at once: whoever reads the thresholds meanwhile, and whatever the
// last setting is, finds the resume threshold four fifths of the pause threshold beside it, never one
// setting's pause beside the other's resume.
TEST(TunnelThresholds, TwoSettingsAtOnceNeverMixTheirPauseAndResume) {
    constexpr uint32_t kSmall = 1000000;
    constexpr uint32_t kLarge = 3000000;
    constexpr uint64_t kReads = 2000000;
    const auto handler = std::make_unique<st_P2PTunnelHandler>();
    setThresholds(*handler, kSmall);
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    const auto set = [&](uint32_t size) {
        started.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) setThresholds(*handler, size);
    };
    std::thread small(set, kSmall);
    std::thread large(set, kLarge);
    const auto matches = [](FlowThresholds read) {
        return uint64_t{read.nResumeThreshold} == uint64_t{read.nPauseThreshold} * 4 / 5;
    };
    while (started.load() < 2) std::this_thread::yield();
    uint64_t mixed = 0;
    for (uint64_t read = 0; read < kReads && mixed == 0; ++read) {
        if (!matches(handler->thresholds.load())) ++mixed;
    }
    stop = true;
    small.join();
    large.join();
    EXPECT_EQ(mixed, 0u);
    EXPECT_TRUE(matches(handler->thresholds.load()));
}

}  // namespace
