#include "Support/peer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace test {
namespace {

int countFailures() {
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    const testing::TestResult& result = run.current_test_info() != nullptr
                                            ? *run.current_test_info()->result()
                                            : run.current_test_suite()->ad_hoc_test_result();
    int failures = 0;
    for (int i = 0; i < result.total_part_count(); ++i) failures += result.GetTestPartResult(i).failed();
    return failures;
}

lab::Peer::Body reportingFailures(const lab::Peer::Body& body) {
    return [&body](lab::Channel& parent) {
        const int inherited = countFailures();
        body(parent);
        if (countFailures() > inherited) throw std::runtime_error("an expectation failed");
    };
}

}  // namespace

Peer::Peer(const Body& body) : lab::Peer(reportingFailures(body)) {}

Peer::Peer(const lab::Host& host, const Body& body) : lab::Peer(host, reportingFailures(body)) {}

Peer::~Peer() {
    // A test that has failed may have left its peer waiting for something that never comes.
    const bool abandoned = testing::Test::HasFailure() || std::uncaught_exceptions() > 0;
    try {
        const int status = join(abandoned ? std::chrono::seconds(2) : lab::kPatience);
        EXPECT_TRUE(status == 0 || killed()) << "peer " << pid() << " ended with status " << status;
    } catch (const std::exception& error) {
        ADD_FAILURE() << "peer " << pid() << ": " << error.what();
    }
}

}  // namespace test
