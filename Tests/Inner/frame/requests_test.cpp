// The client's list of completion records, which waits for the server's answers.
#include <gtest/gtest.h>

#include "fifo/fifo_kind.h"
#include "frame/requests.h"

namespace {

using namespace pelx::av::frame;

TEST(FrameCompletions, AServerThatNeverAnswersCannotMakeTheListGrowWithoutEnd) {
    block_fifo_t* list = qova_block_FifoNew(PACKET_LIST_TREE);
    ASSERT_NE(list, nullptr);
    // Of 5000 records 2000 stay, frames 3000 to 4999, so the first one out is 5000 - 2000 = 3000.
    for (uint32_t frmNo = 0; frmNo < 5000; ++frmNo) _AVInfo_FillCompletedAck(nullptr, list, frmNo, frmNo);
    EXPECT_EQ(qova_block_FifoCount(list), 2000u);
    block_t* oldest = qova_block_FifoGet(list);
    ASSERT_NE(oldest, nullptr);
    EXPECT_EQ(oldest->i_frmNo, 3000u) << "the records longest in the list went";
    // The block taken out is released by itself, apart from the list and the records still in it.
    qova_block_Release(oldest);
    qova_block_FifoRelease(list);
}

}  // namespace
