#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

#include "buffer/socket_buffer.h"

namespace {

std::string held(const SocketBuffer& buffer) {
    std::string bytes;
    for (size_t i = 0; i < buffer.size_; ++i) {
        bytes += buffer.data_[(static_cast<size_t>(buffer.begin_) + i) % buffer.capacity_];
    }
    return bytes;
}

/// A 16-byte ring holding "abcdefghij" from offset 12: four bytes at the end, six at the start.
SocketBuffer wrappedRing() {
    SocketBuffer buffer;
    EXPECT_EQ(SocketBuffer_Initialize(&buffer, 0), 1);
    const std::string filler(12, '.');
    EXPECT_EQ(SocketBuffer_Push(&buffer, filler.data(), filler.size()), 0);
    SocketBuffer_Pop(&buffer, filler.size());
    buffer.begin_ = 12;  // a pop to empty goes back to 0; the wrap needs bytes kept at the end
    EXPECT_EQ(SocketBuffer_Push(&buffer, "abcdefghij", 10), 0);
    return buffer;
}

TEST(SocketBuffer, GrowsByDoublingToWhatIsPushed) {
    struct Case {
        size_t initial;
        size_t pushed;
        size_t capacity;
    };
    for (const Case c : {Case{0, 0, 16}, Case{100, 0, 100}, Case{0, 17, 32}, Case{0, 100, 128}}) {
        SocketBuffer buffer;
        ASSERT_EQ(SocketBuffer_Initialize(&buffer, c.initial), 1);
        const std::string bytes(c.pushed, 'x');
        ASSERT_EQ(SocketBuffer_Push(&buffer, bytes.data(), bytes.size()), 0);
        EXPECT_EQ(SocketBuffer_Capacity(&buffer), c.capacity) << c.initial << " + " << c.pushed;
        EXPECT_EQ(held(buffer), bytes);
        SocketBuffer_Deinitialize(&buffer);
    }
}

TEST(SocketBuffer, GrowingAWrappedRingKeepsTheOrder) {
    SocketBuffer buffer = wrappedRing();
    ASSERT_EQ(buffer.begin_, 12);
    ASSERT_EQ(SocketBuffer_Reserve(&buffer, 32), 0);
    EXPECT_EQ(buffer.capacity_, 32U);
    EXPECT_EQ(buffer.begin_, 28);
    EXPECT_EQ(std::string(buffer.data_ + 28, 4), "abcd");
    EXPECT_EQ(std::string(buffer.data_, 6), "efghij");
    ASSERT_EQ(SocketBuffer_Push(&buffer, "klm", 3), 0);
    EXPECT_EQ(held(buffer), "abcdefghijklm");
    SocketBuffer_Pop(&buffer, 100);
    EXPECT_EQ(buffer.size_, 0U);
    EXPECT_EQ(buffer.begin_, 0);
    SocketBuffer_Deinitialize(&buffer);
}

TEST(SocketBuffer, SendsBothPartsOfAWrappedRing) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    SocketBuffer buffer = wrappedRing();
    EXPECT_EQ(SocketBuffer_Send(&buffer, pair[0]), 10);
    EXPECT_EQ(buffer.size_, 0U);
    EXPECT_EQ(buffer.begin_, 0);
    char received[16] = {};
    EXPECT_EQ(read(pair[1], received, sizeof(received)), 10);
    EXPECT_EQ(std::string(received, 10), "abcdefghij");
    EXPECT_EQ(SocketBuffer_Send(&buffer, pair[0]), 0);  // empty
    close(pair[0]);
    close(pair[1]);
    SocketBuffer_Deinitialize(&buffer);
}

TEST(SocketBuffer, AFullSocketKeepsTheRestInOrder) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    SocketBuffer buffer;
    ASSERT_EQ(SocketBuffer_Initialize(&buffer, 0), 1);
    std::vector<char> bytes(4 << 20);
    std::iota(bytes.begin(), bytes.end(), 0);
    ASSERT_EQ(SocketBuffer_Push(&buffer, bytes.data(), bytes.size()), 0);
    const int32_t sent = SocketBuffer_Send(&buffer, pair[0]);
    ASSERT_GT(sent, 0);
    ASSERT_LT(static_cast<size_t>(sent), bytes.size());
    EXPECT_EQ(buffer.size_, bytes.size() - static_cast<size_t>(sent));
    EXPECT_EQ(buffer.data_[buffer.begin_], bytes[static_cast<size_t>(sent)]);
    EXPECT_LT(SocketBuffer_Send(&buffer, pair[0]), 0);
    EXPECT_EQ(errno, EAGAIN);
    close(pair[0]);
    close(pair[1]);
    SocketBuffer_Deinitialize(&buffer);
}

TEST(SocketBuffer, ARecordWithoutStorageIsLeftAlone) {
    SocketBuffer buffer;
    ASSERT_EQ(SocketBuffer_Initialize(&buffer, 0), 1);
    SocketBuffer_Deinitialize(&buffer);
    EXPECT_EQ(SocketBuffer_Push(&buffer, "x", 1), -1);
    EXPECT_EQ(SocketBuffer_Reserve(&buffer, 64), -1);
    EXPECT_EQ(SocketBuffer_Send(&buffer, -1), -1);
    SocketBuffer_Pop(&buffer, 1);
    SocketBuffer_Clear(&buffer);
    EXPECT_EQ(buffer.data_, nullptr);
    EXPECT_EQ(SocketBuffer_Size(&buffer), 0U);
}

}  // namespace
