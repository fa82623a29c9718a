#include "session/half_open.h"

#include <gtest/gtest.h>

#include "session/accepted_ports.h"
#include "session/session_table.h"

namespace {

using namespace pelx;

constexpr ClientRandomID kClient{1, 2};

class Admission : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(PELX_Set_Max_Session_Number(1), 0);
        ASSERT_EQ(PELX_Initialize2(0), 0);
    }
    // The count outlives the core, and the tests that run after these in the same process need more.
    void TearDown() override {
        EXPECT_EQ(PELX_DeInitialize(), 0);
        EXPECT_EQ(PELX_Set_Max_Session_Number(kDefaultSessions), 0);
    }
};

TEST_F(Admission, ARecordKeepsItsRecyclingUntilItHasASlot) {
    const ControlLock lock;
    SESSION_INFO& blocker = *__Get_Free_Session();
    PRE_SESSION_INFO& record = *takeHalfOpen(kClient).record;
    record.nPELXPort = 9;

    EXPECT_EQ(promoteHalfOpen(record), nullptr);
    EXPECT_EQ(__Search_PreSessionByClientRandomID(kClient, SEARCH_ON_CONNECTING), &record);
    EXPECT_NE(record.sTaskList.pHead, nullptr);

    _ReleaseSession(blocker);
    const SESSION_INFO* session = promoteHalfOpen(record);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(__Search_SessionByClientRandomID(kClient, SEARCH_ON_CONNECTING), session);
    EXPECT_TRUE(session->isDevice());
    EXPECT_EQ(session->nPELXPort, 9);
    EXPECT_EQ(session->sTaskList.pHead, nullptr);
    EXPECT_EQ(record.bFlag, kSlotFree);
}

TEST_F(Admission, ARecordWhoseTaskCannotBeCreatedIsGivenBackAndTheCauseTold) {
    qova_TaskMng_DeInit();
    {
        const ControlLock lock;
        const TakenHalfOpen taken = takeHalfOpen(kClient);
        EXPECT_EQ(taken.record, nullptr);
        EXPECT_FALSE(taken.tableFull);
        EXPECT_EQ(gPreSessionInfo[0].bFlag, kSlotFree);
    }
    ASSERT_EQ(qova_TaskMng_Init(), 0);

    const ControlLock lock;
    for (int32_t taken = 0; taken < gPreSessionNum; ++taken) ASSERT_NE(takeHalfOpen(kClient).record, nullptr);
    const TakenHalfOpen none = takeHalfOpen(kClient);
    EXPECT_EQ(none.record, nullptr);
    EXPECT_TRUE(none.tableFull);
}

TEST_F(Admission, APortIsAcceptedFromItsListenUntilTheStop) {
    EXPECT_FALSE(is_pelxport_accepted(0));
    ASSERT_TRUE(acceptPort(0) && acceptPort(UINT16_MAX));
    EXPECT_TRUE(is_pelxport_accepted(0) && is_pelxport_accepted(UINT16_MAX));
    EXPECT_FALSE(is_pelxport_accepted(1));

    ASSERT_EQ(PELX_DeInitialize(), 0);
    ASSERT_EQ(PELX_Initialize2(0), 0);
    EXPECT_FALSE(is_pelxport_accepted(0));
}

}  // namespace
