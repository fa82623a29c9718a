// The connect options are the process's: a test that changes them gives the next one the library's own again.
#pragma once

#include <gtest/gtest.h>

#include "pelx/core/connect.h"

namespace test {

/// Puts options in force for as long as it lives, and the library's defaults back after.
class ConnectOptionsInForce {
public:
    explicit ConnectOptionsInForce(const st_ConnectOption& option) { set(option); }
    ConnectOptionsInForce(const ConnectOptionsInForce&) = delete;
    ConnectOptionsInForce& operator=(const ConnectOptionsInForce&) = delete;
    ~ConnectOptionsInForce() { set(kDefaults); }

    static void set(const st_ConnectOption& option) { EXPECT_EQ(PELX_Set_Connection_Option(&option), 0); }

    static constexpr st_ConnectOption kDefaults{.IsParallel = 1};
};

}  // namespace test
