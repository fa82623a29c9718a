// Shows that something left no thread or descriptor behind:
//
//     const test::Resources before = test::Resources::now();
//     ...
//     EXPECT_TRUE(before.restored());
#pragma once

#include <gtest/gtest.h>

#include "Support/waiting.h"
#include "process.h"

namespace test {

struct Resources {
    int threads;
    int descriptors;

    static Resources now() { return {lab::countThreads(), lab::countDescriptors()}; }

    /// Waits, since the kernel lists a thread for a moment after it was joined.
    testing::AssertionResult restored() const {
        if (eventually([&] { return now().threads <= threads && now().descriptors == descriptors; })) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure()
               << "threads: " << threads << " then, " << now().threads << " now; descriptors: " << descriptors
               << " then, " << now().descriptors << " now";
    }
};

}  // namespace test
