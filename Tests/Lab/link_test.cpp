#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "networks.h"
#include "udp_socket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Link : public testing::Test {
protected:
    /// Few enough for the smallest socket buffer that a machine may grant.
    static constexpr int kCount = 150;

    void SetUp() override {
        // Until the address is resolved, packets wait in the sender instead of entering the link.
        sender_.send(target_, "first");
        ASSERT_TRUE(receiver_.receive());
    }

    /// Sends numbered datagrams and gives the numbers that arrive, in their order.
    std::vector<int> carry(const lab::Impairment& impairment, size_t size = 8) {
        near_.link().set(impairment);
        for (int number = 0; number < kCount; ++number) {
            std::string text = std::to_string(number);
            text.resize(size, ' ');
            sender_.send(target_, text);
        }
        // The end mark is slower than anything before it.
        near_.link().set({.delay = 300ms});
        sender_.send(target_, "end");
        std::vector<int> numbers;
        for (std::string text; (text = receiver_.receive().value().bytes) != "end";) {
            numbers.push_back(std::stoi(text));
        }
        return numbers;
    }

    lab::Lan lan_;
    lab::Host near_ = lan_.addHost({.link = lab::Impairment{}});
    lab::Host far_ = lan_.addHost();
    lab::UdpSocket sender_{near_};
    lab::UdpSocket receiver_{far_};
    lab::Endpoint target_{far_.address(), receiver_.port()};
};

TEST_F(Link, LosesThePacketsThatItsSeedPicks) {
    const std::vector<int> arrived = carry({.loss = 0.3, .seed = 5});
    EXPECT_NEAR(arrived.size(), kCount * 0.7, kCount * 0.1);
    EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
    EXPECT_EQ(carry({.loss = 0.3, .seed = 5}), arrived);
    EXPECT_NE(carry({.loss = 0.3, .seed = 6}), arrived);
    EXPECT_TRUE(carry({.loss = 1}).empty());
}

TEST_F(Link, RepeatsAndReordersWithoutLosing) {
    std::vector<int> arrived = carry({.duplication = 0.2, .reordering = 0.2, .reorderDelay = 100ms});
    EXPECT_NEAR(arrived.size(), kCount * 1.2, kCount * 0.1);
    EXPECT_FALSE(std::is_sorted(arrived.begin(), arrived.end()));
    EXPECT_EQ(std::set(arrived.begin(), arrived.end()).size(), size_t{kCount});
}

TEST_F(Link, DelaysEachDirectionAsItIsTold) {
    near_.link().set({.delay = 20ms}, {.delay = 60ms});
    const auto start = Clock::now();
    sender_.send(target_, "ping");
    const lab::Endpoint from = receiver_.receive().value().from;
    const auto turn = Clock::now();
    receiver_.send(from, "pong");
    ASSERT_TRUE(sender_.receive());
    EXPECT_GE(turn - start, 20ms);
    EXPECT_GE(Clock::now() - turn, 60ms);
}

TEST_F(Link, KeepsToItsRateAndDropsWhatOverflowsItsQueue) {
    constexpr size_t kThousandByteFrame = 958;
    near_.link().set({.bitsPerSecond = 800'000, .queue = 1s});
    const auto start = Clock::now();
    for (int i = 0; i < 10; ++i) sender_.send(target_, std::string(kThousandByteFrame, ' '));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(receiver_.receive());
    EXPECT_GE(Clock::now() - start, 100ms);

    const size_t arrived = carry({.bitsPerSecond = 80'000, .queue = 100ms}, kThousandByteFrame).size();
    EXPECT_GE(arrived, 2U);
    EXPECT_LT(arrived, size_t{kCount});
}

}  // namespace
