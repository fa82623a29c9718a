// Every test program starts here, and runs its tests in a private network and working directory.
#include <gtest/gtest.h>

#include <string_view>

#include "private_network.h"

int main(int argc, char** argv) {
    const bool onlyLists = argc > 1 && std::string_view(argv[1]) == "--gtest_list_tests";
    if (!onlyLists) lab::enterPrivateNetwork(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
