// The receive buffer's limit: what it refuses once full, and the room it keeps for the frame that
// delivery waits for, without which a buffer full of later frames would never empty.
#include "receive_fixture.h"

namespace test::av {

namespace {

using ReceiveBuffer = ReceiveTest;

constexpr size_t kFrameBytes = 1000;
constexpr uint32_t kLimit = 4096;

TEST_F(ReceiveBuffer, TheAwaitedFrameGetsInWhenResentGapsOfLaterFramesFilledIt) {
    accept(true);
    conn->avUserConfig.m_maxClientBufSize = kLimit;
    std::vector<std::vector<Datagram>> frames;
    for (uint32_t n = 0; n < 12; ++n)
        frames.push_back(writer.frame(PACKET_VIDEO_P, frameBytes(n, 0, kFrameBytes), {}));

    // Frame 11 comes first; 1 to 10 come as resends of gaps, and fill the buffer past twice its limit.
    feedAll(frames[11]);
    for (uint32_t n = 1; n <= 10; ++n) feedAll(frames[n]);
    EXPECT_EQ(receive(0).result, AV_ER_DATA_NOREADY);
    // A gap of a later frame finds no room now, the awaited one does.
    feedAll(frames[0]);
    for (uint32_t n = 0; n < 8; ++n) {
        const Received got = receive(0);
        ASSERT_EQ(got.result, static_cast<int32_t>(kFrameBytes)) << n;
        EXPECT_EQ(got.data, frameBytes(n, 0, kFrameBytes));
    }
}

}  // namespace

}  // namespace test::av
