// Every test program starts here, and runs its tests in a private network and working directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string_view>

#include "host.h"
#include "private_network.h"

// The sanitizers ask for these, so they hold however a test is started. The first report ends the test, and
// an allocation that is too large fails as it would without them.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:detect_stack_use_after_return=1:check_initialization_order=1";
}

extern "C" const char* __ubsan_default_options() {
    return "halt_on_error=1:print_stacktrace=1";
}

extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1:allocator_may_return_null=1:second_deadlock_stack=1";
}

namespace {

/// When several tests share a process, none starts on the host that the one before it entered.
class ReturnHome : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override { visit_.emplace(); }
    void OnTestEnd(const testing::TestInfo& /*test*/) override { visit_.reset(); }

    std::optional<lab::Visit> visit_;
};

}  // namespace

int main(int argc, char** argv) {
    const bool onlyLists = argc > 1 && std::string_view(argv[1]) == "--gtest_list_tests";
    // Python programs that the tests start behave as on a new machine, whatever this one sets.
    unsetenv("PYTHONUNBUFFERED");
    if (!onlyLists) lab::enterPrivateNetwork(argv);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new ReturnHome);
    return RUN_ALL_TESTS();
}
