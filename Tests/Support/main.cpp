// Every test program starts here, and runs its tests in a private network and working directory.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string_view>

#include "host.h"
#include "private_network.h"
#include "sanitizer_options.h"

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
