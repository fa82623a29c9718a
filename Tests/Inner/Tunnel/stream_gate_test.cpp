#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "module/registration.h"
#include "module/state.h"
#include "pelx/rdt.h"

namespace {

using namespace pelx::tunnel;
using namespace std::chrono_literals;

// A call of the last stream that leaves after the next one has opened still counts as one inside: the count
// never falls below the calls that are in, and the next end does not wait for ever. RDT is not running, so
// the end's own calls answer at once.
TEST(TunnelStreamGate, ACallOfTheLastStreamThatLeavesLateKeepsTheCountRight) {
    StreamGate gate;
    gate.open(3);
    ASSERT_EQ(gate.enter(), 3);
    gate.open(4);
    gate.leave();
    auto ended = std::async(std::launch::async, [&gate] { return gate.end(true); });
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ended.get(), RDT_ER_NOT_INITIALIZED);
    EXPECT_EQ(gate.enter(), -1);
}

int32_t first(uint16_t, const void*) {
    return 1;
}
int32_t second(uint16_t, const void*) {
    return 2;
}

// Whoever reads a registration while another thread sets it gets one setting's function with that setting's
// argument.
TEST(TunnelRegistration, AReaderGetsOneSettingsPairWhole) {
    Registration<PortVerifyCallback> registration;
    static const int firstArgument = 1;
    static const int secondArgument = 2;
    registration.set({first, &firstArgument});
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 0; i < 200000; ++i) {
            if (i % 2 == 0) {
                registration.set({second, &secondArgument});
            } else {
                registration.set({first, &firstArgument});
            }
        }
        done = true;
    });
    int mismatched = 0;
    while (!done) {
        const PortVerifyCallback value = registration.get();
        if (value.TunnelPortVerifyCB(0, nullptr) != *static_cast<const int*>(value.TunnelPortVerifyCBInfo))
            ++mismatched;
    }
    setter.join();
    EXPECT_EQ(mismatched, 0);
}

}  // namespace
