// IO-control messages through a lossy link, of one packet and of many, either way; one send at a time,
// and a send that waits for an acknowledgement that never comes, ended by the application.
#include <future>

#include "AVAPIs/stream/stream_fixture.h"

namespace {

using namespace test;

constexpr lab::Impairment kLossy{.loss = 0.05, .duplication = 0.02, .reordering = 0.05, .delay = 2ms};
constexpr uint32_t kFirstType = 0x1000;
constexpr int32_t kLargest = 131067;
/// One packet carries 1020 bytes of the first, 1024 of every later one.
constexpr int32_t kSizes[] = {0, 1, 1020, 1021, 2044, 2045, 5000, 40000, kLargest};

std::vector<char> message(size_t size, uint32_t type) {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + type) >> 1);
    return bytes;
}

/// Sends every size in turn, each once the last was acknowledged.
void sendAll(int32_t av) {
    std::vector<char> tooLarge(kLargest + 1);
    EXPECT_EQ(avSendIOCtrl(av, kFirstType, tooLarge.data(), kLargest + 1), AV_ER_EXCEED_MAX_SIZE);
    uint32_t type = kFirstType;
    for (const int32_t size : kSizes) {
        const std::vector<char> bytes = message(size, type);
        EXPECT_EQ(avSendIOCtrl(av, type++, bytes.data(), size), 0) << size;
    }
}

/// The messages that came intact and in order.
uint32_t receiveAll(int32_t av) {
    std::vector<char> buffer(kLargest);
    uint32_t intact = 0;
    uint32_t want = kFirstType;
    for (const int32_t size : kSizes) {
        uint32_t type = 0;
        const int32_t got =
            avRecvIOCtrl(av, &type, buffer.data(), static_cast<int32_t>(buffer.size()), 10000);
        EXPECT_EQ(got, size);
        EXPECT_EQ(type, want);
        if (got == size && type == want &&
            message(size, want) == std::vector(buffer.begin(), buffer.begin() + got))
            ++intact;
        ++want;
    }
    return intact;
}

class IoMessages : public testing::TestWithParam<bool> {};

TEST_P(IoMessages, MessagesOfOneAndOfManyPacketsArriveIntactAndInOrder) {
    const bool fromServer = GetParam();
    StreamPair pair({.link = kLossy}, [fromServer](int32_t av, lab::Channel& test) {
        if (fromServer) {
            sendAll(av);
        } else {
            test.send(receiveAll(av));
        }
        test.meet("done");
    });
    ASSERT_GE(pair.client(), 0);
    if (fromServer) {
        EXPECT_EQ(receiveAll(pair.client()), std::size(kSizes));
    } else {
        sendAll(pair.client());
        EXPECT_EQ(pair.device().receive<uint32_t>(), std::size(kSizes));
    }
    pair.device().meet("done");
}

INSTANTIATE_TEST_SUITE_P(ThroughLoss, IoMessages, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& each) {
                             return std::string(each.param ? "fromServer" : "fromClient");
                         });

// With the acknowledgements cut off, a send waits until the application ends it. An exit given while no
// send waits is forgotten, and the next send goes through.
TEST(IoSendWait, IsOneAtATimeAndEndsOnExitButNotOnAnEarlierOne) {
    constexpr uint32_t kWaiting = 0x2001;
    constexpr uint32_t kRefused = 0x2002;
    constexpr uint32_t kNext = 0x2003;
    StreamPair pair({.link = lab::Impairment{}}, [](int32_t av, lab::Channel& test) {
        char buffer[2000];
        for (int n = 0; n < 2; ++n) {
            uint32_t type = 0;
            const int32_t got = avRecvIOCtrl(av, &type, buffer, sizeof buffer, 10000);
            EXPECT_EQ(got, 1500);
            test.send(type);
        }
        test.meet("done");
    });
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    const std::vector<char> bytes = message(1500, kWaiting);
    pair.link().set({.loss = 1}, {});  // from the device: its acknowledgements
    auto waiting =
        std::async(std::launch::async, [&] { return avSendIOCtrl(av, kWaiting, bytes.data(), 1500); });
    // Once the device has it, the send is waiting for the acknowledgement that cannot come.
    EXPECT_EQ(pair.device().receive<uint32_t>(), kWaiting);
    EXPECT_EQ(avSendIOCtrl(av, kRefused, bytes.data(), 1500), AV_ER_IOCTRL_SEND_BUSY);
    EXPECT_EQ(avSendIOCtrlExit(av), 0);
    EXPECT_EQ(waiting.get(), AV_ER_IOCTRL_SEND_EXITED);

    pair.link().set({});
    EXPECT_EQ(avSendIOCtrlExit(av), 0);
    EXPECT_EQ(avSendIOCtrl(av, kNext, bytes.data(), 1500), 0);
    EXPECT_EQ(pair.device().receive<uint32_t>(), kNext);
    pair.device().meet("done");
}

}  // namespace
