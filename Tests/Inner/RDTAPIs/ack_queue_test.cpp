#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Inner/RDTAPIs/rdt_fakes.h"
#include "qova_platform_inline.h"
#include "reliability/ack_queue.h"

using namespace pelx;
using namespace pelx::rdt;
using namespace test;

namespace {

TEST(RdtAckQueue, AnswersLeaveFirstInFirstOutAndWhatIsLeftIsFreedWithTheQueue) {
    rdt_pkt_que_t queue;
    ASSERT_EQ(rdt_que_init(&queue, "ack"), 0);
    const uint64_t before = qova_platform_GetCurrentMicroSecond();
    for (const uint32_t id : {4, 5, 6}) {
        ASSERT_TRUE(
            queueAnswerHeader(queue, {kMagicWords, RDT_MSG_DATA_ACK, kRevision, 0, {id, 0}, 1, 9, 0}));
    }
    EXPECT_EQ(rdt_que_push(&queue, nullptr), 0);

    rdt_pkt_node_t* first = nullptr;
    ASSERT_EQ(rdt_que_pop(&queue, &first), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->header.ID, (U64{4, 0}));
    EXPECT_GE(first->push_time, before);
    EXPECT_EQ(first->body, nullptr);
    qova_platform_free(first);

    RecordingAckWriter writer;
    EXPECT_EQ(send_ack_que(queue, writer), static_cast<int32_t>(kHeaderBytes));
    const auto written = writer.take();
    ASSERT_EQ(written.size(), 2U);
    EXPECT_EQ(written[0].head.ID, (U64{5, 0}));
    EXPECT_EQ(written[1].head.ID, (U64{6, 0}));
    EXPECT_EQ(written[1].head.Reserved, 9);
    EXPECT_EQ(send_ack_que(queue, writer), 0);

    // Nodes still queued at the end belong to the queue (the leak check would see them otherwise).
    ASSERT_TRUE(queueAnswerHeader(queue, {kMagicWords, RDT_MSG_FIN_ACK, kRevision, 0, kFinId, 1, 9, 0}));
    EXPECT_EQ(rdt_que_destroy(&queue), 0);
    EXPECT_EQ(queue.list, nullptr);
}

// Nothing drains the queue once the send thread has ended, while the receive side still answers.
TEST(RdtAckQueue, AQueueThatNobodyDrainsStopsGrowingAndTakesAnswersAgainOnceDrained) {
    rdt_pkt_que_t queue;
    ASSERT_EQ(rdt_que_init(&queue, "ack"), 0);
    const RDTPacketHead_t heartbeatAnswer{kMagicWords, RDT_MSG_HEARTBIT_ACK, kRevision, 0, kFirstId, 0, 3, 0};
    for (int32_t i = 0; i < kMaxQueuedAnswers + 100; ++i)
        ASSERT_TRUE(queueAnswerHeader(queue, heartbeatAnswer));
    EXPECT_EQ(tlistLength(queue.list), kMaxQueuedAnswers);

    RecordingAckWriter writer;
    send_ack_que(queue, writer);
    EXPECT_EQ(writer.take().size(), static_cast<size_t>(kMaxQueuedAnswers));
    ASSERT_TRUE(queueAnswerHeader(queue, heartbeatAnswer));
    EXPECT_EQ(tlistLength(queue.list), 1);
    rdt_que_destroy(&queue);
}

TEST(RdtAckQueue, TheReceiveSidePushesWhileTheSendThreadDrains) {
    rdt_pkt_que_t queue;
    ASSERT_EQ(rdt_que_init(&queue, "ack"), 0);
    constexpr uint32_t kAnswers = 2000;
    std::atomic<bool> finished{false};
    std::thread receiving([&] {
        for (uint32_t id = 0; id < kAnswers; ++id) {
            EXPECT_TRUE(
                queueAnswerHeader(queue, {kMagicWords, RDT_MSG_DATA_ACK, kRevision, 0, {id, 0}, 1, 0, 0}));
        }
        finished = true;
    });
    RecordingAckWriter writer;
    std::vector<Written> written;
    const auto drain = [&] {
        send_ack_que(queue, writer);
        for (const Written& one : writer.take()) written.push_back(one);
    };
    while (!finished) {
        drain();
        std::this_thread::yield();
    }
    receiving.join();
    drain();
    ASSERT_EQ(written.size(), kAnswers);
    for (uint32_t id = 0; id < kAnswers; ++id) ASSERT_EQ(written[id].head.ID, (U64{id, 0}));
    rdt_que_destroy(&queue);
}

}  // namespace
