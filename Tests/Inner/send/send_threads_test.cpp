// The three threads that share a connection's send queues, all at once: the application queuing frames
// and an IO-control message, the sender writing them, and the read thread taking acknowledgements. Run
// under ThreadSanitizer it shows that they share nothing outside the locks and atomics that guard it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Support/waiting.h"
#include "Support/wall_clock.h"
#include "receive/receive_engine.h"
#include "send/ioctrl_send.h"
#include "send/send_queues.h"
#include "send_connection.h"

namespace {

using namespace pelx::av;
using namespace std::chrono_literals;
using test::SendConnection;

// Enough frames for the three threads to overlap many times. At 2500 bytes a frame they make 900
// packets.
constexpr int kFrames = 300;

TEST(SendThreads, TheApplicationTheSenderAndTheAcknowledgementsShareTheQueues) {
    SendConnection server;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> firstSends{0};

    std::thread sender([&] {
        while (!done) {
            uint32_t sent = 0;
            AVAPI_BBR_DoSend(&server.send().m_sender, 64 * 1024, &sent, server.conn());
            // A send call does nothing within 5 ms of the one before it, so a shorter sleep would
            // merely spin.
            std::this_thread::sleep_for(6ms);
        }
    });
    std::thread reader([&] {
        // Media and IO packets are numbered apart, so the newest of each is tracked by itself,
        // with a flag that tells "none yet" from number 0.
        bool anyFrame = false;
        bool anyIo = false;
        uint16_t newest = 0;
        uint16_t newestIo = 0;
        while (!done) {
            const std::vector<test::Sent> sent = server.take();
            for (const test::Sent* packet : test::framePackets(sent)) {
                const AVFrameHead& frame = packet->datagram.frame;
                if (frame.nPacketType == PACKET_IOCTRL) {
                    if (!anyIo || comparePacketNo(frame.nPacketNo, newestIo) > 0) newestIo = frame.nPacketNo;
                    anyIo = true;
                    continue;
                }
                // Resends are not counted: on a slow machine the timer may send packets again, and
                // the total must still come to exactly three for each frame.
                if (!isResendType(frame.nPacketType)) ++firstSends;
                if (!anyFrame || comparePacketNo(frame.nPacketNo, newest) > 0) newest = frame.nPacketNo;
                anyFrame = true;
            }
            // Everything up to the newest number is acknowledged at once, which holds because
            // take() hands over all that was written. 0xFFFF stands for the kind of which nothing
            // has come yet.
            if (anyFrame || anyIo)
                server.acknowledge(anyFrame ? newest : 0xFFFF, anyFrame ? newest : 0xFFFF, {},
                                   anyIo ? newestIo : 0xFFFF);
            std::this_thread::sleep_for(2ms);
        }
    });

    std::vector<char> data(2500, 'f');
    std::thread control;
    for (int f = 0; f < kFrames; ++f) {
        // A full queue is expected here. The loop waits until the reader's acknowledgements have
        // freed room and then offers the same frame again.
        while (avSendFramePacket(server.conn(), kVideoData, data.data(), 2500, nullptr, 0) ==
               AV_ER_EXCEED_MAX_SIZE)
            std::this_thread::sleep_for(1ms);
        // The IO send waits for its acknowledgement, so it gets a thread of its own and the frames
        // go on meanwhile. It starts halfway, when the queues are in use.
        if (f == kFrames / 2)
            control = std::thread([&] {
                std::vector<char> message(3000, 'c');
                EXPECT_EQ(avSendIOCtrlFrame(server.conn(), 7, message.data(), 3000, OPCODE_AV_IOCTRL_USER),
                          0);
            });
    }
    control.join();
    EXPECT_TRUE(test::eventually([&] { return firstSends.load() == 3U * kFrames; }));
    EXPECT_TRUE(
        test::eventually([&] { return qova_packet_FifoSize(server.info().m_pSBlockFIFOAVFrame) == 0; }));
    // The threads may stop only now: the queue drains through the reader's acknowledgements, and
    // the IO send above needs both of them to finish.
    done = true;
    sender.join();
    reader.join();
}

TEST(SendThreads, TheApplicationReadsTheStatusWhileTheSenderKeepsItsFigures) {
    SendConnection server;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        while (!done) {
            // Each call a quarter of a second on, so that the sender's bookkeeping steps all run.
            test::passTime(250ms);
            uint32_t sent = 0;
            AVAPI_BBR_DoSend(&server.send().m_sender, 64 * 1024, &sent, server.conn());
        }
    });
    uint32_t highest = 0;
    const auto patience = std::chrono::steady_clock::now() + 10s;
    // At least 2000 reads are made, and more until a bandwidth has been seen. The limit of ten
    // seconds uses the real clock, as the sender thread keeps moving the tests' own clock forward.
    for (int reads = 0; (highest == 0 || reads < 2000) && std::chrono::steady_clock::now() < patience;
         ++reads) {
        // Adds bytes as though the peer had acknowledged them, since nothing is acknowledged here
        // and the bandwidth would otherwise have nothing to show.
        server.send().m_sAckBytePerSec += 4096;
        AVConnectionStatus status{};
        ASSERT_EQ(_avStatusCheck(server.conn(), &status), 0);
        highest = std::max<uint32_t>(highest, status.BandWidth);
    }
    done = true;
    sender.join();
    EXPECT_GT(highest, 0U);
}

}  // namespace
