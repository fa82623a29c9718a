/*
 * Keeps a secure read without a deadline waiting on a second thread while the test writes through
 * the same channel, then ends it once by flag and wake-up and once by shutdown.
 */
#include "Support/secure_pair.h"
#include "schl_internal.h"

namespace {

using namespace test;

TEST(SecureRead, WithoutADeadlineLetsWritesPassAndEndsOnItsFlagOrAShutdown) {
    SecurePair pair;
    ASSERT_TRUE(pair.connect());
    PELX_sCHL& channel = *pair.client.channel;
    std::atomic<bool> cancel{false};
    const auto waitingRead = [&] {
        auto read = std::async(std::launch::async, [&] {
            uint8_t buffer[16];
            return pelx::secureRead(channel, buffer, pelx::Deadline::never(), &cancel);
        });
        // A timeout here proves that the read is still blocked.
        EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
        return read;
    };

    auto read = waitingRead();
    const std::string largest(pelx::maxSecureWrite(channel), 'x');
    EXPECT_EQ(pair.client.write(largest), 1311);
    EXPECT_EQ(pair.server.read(), largest);
    // The flag is set before the wake-up, so that the woken reader finds it. This end gives 0, a
    // shutdown `PELX_ER_TIMEOUT`.
    cancel = true;
    pelx::wakeSecureReader(channel);
    EXPECT_EQ(read.get(), 0);

    cancel = false;
    read = waitingRead();
    EXPECT_EQ(PELX_sCHL_shutdown(&channel), 0);
    EXPECT_EQ(read.get(), PELX_ER_TIMEOUT);
    EXPECT_LT(pair.client.write("too late"), PELX_sCHL_ERROR_DTLS_BASE);
}

}  // namespace
