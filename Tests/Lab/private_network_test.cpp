#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

// Minimal systems and some containers come without /etc/hosts; an empty /etc stands for one here.
TEST(PrivateNetwork, NamesLocalhostWhereTheSystemHasNoHostsFile) {
    const std::string inner =
        std::string(PELX_LAB_FOLDER) + "/private-network grep -qx \"127.0.0.1 localhost\" /etc/hosts";
    EXPECT_NO_THROW(lab::shell(
        "env -u PELX_PRIVATE_NETWORK unshare -m sh -c 'mount -t tmpfs tmpfs /etc && exec " + inner + "'"));
}

}  // namespace
