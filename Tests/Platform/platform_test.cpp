#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <set>
#include <thread>

#include "Support/wall_clock.h"
#include "pelx/global_lock.h"
#include "qova_fdset.h"
#include "qova_platform_inline.h"
#include "scope.h"

namespace {

using namespace std::chrono_literals;

TEST(PlatformThread, GetsTheStackItAsksForAndNamesItself) {
    constexpr int32_t kStackBytes = 32 << 20;  // above any default
    struct Seen {
        char name[16];
        size_t stackBytes;
    } seen{};
    const auto entry = [](void* argument) -> void* {
        auto* out = static_cast<Seen*>(argument);
        qova_platform_set_thread_name("a_name_that_is_too_long");
        prctl(PR_GET_NAME, out->name);
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &out->stackBytes);
        pthread_attr_destroy(&attributes);
        return nullptr;
    };

    int32_t error = -99;
    const qova_TaskID_t task = qova_platform_CreateTask(&error, entry, &seen, false, kStackBytes);
    ASSERT_EQ(error, QOVA_TASK_STARTED);
    ASSERT_EQ(qova_platform_WaitForTaskExit(task), 0);
    EXPECT_STREQ(seen.name, "a_name_that_is_");
    EXPECT_GE(seen.stackBytes, kStackBytes);
}

TEST(PlatformRandom, ARangeIncludesBothBoundsAndNeverOverflows) {
    std::set<int32_t> drawn;
    for (int draw = 0; draw < 1000; ++draw) drawn.insert(qova_platform_rand_range(1, -1));
    EXPECT_EQ(drawn, (std::set{-1, 0, 1}));
    EXPECT_EQ(qova_platform_rand_range(7, 7), 7);
    EXPECT_EQ(qova_platform_rand_range(6, 7), 7);
    EXPECT_GE(qova_platform_rand_range(INT32_MAX, -1), -1);
}

TEST(PlatformTick, DifferencesHoldAcrossTheWrap) {
    const std::chrono::milliseconds toTheBrink(UINT32_MAX - qova_platform_GetTickCount() - 60'000);
    test::passTime(toTheBrink);
    const qova_TickCount_t before = qova_platform_GetTickCount();
    test::passTime(120s);
    const qova_TickCount_t after = qova_platform_GetTickCount();
    test::passTime(-toTheBrink - 120s);

    EXPECT_LT(after, before);
    EXPECT_EQ((after - before) / 60'000, 2);
}

TEST(PlatformError, ErrorNumbersBecomeTheirNamesakesOrUnknown) {
    const std::pair<int, int32_t> cases[] = {
        {EPERM, TERROR_EPERM},   {EAGAIN, 17826058},      {ELOOP, TERROR_ELOOP},
        {ENOMSG, TERROR_ENOMSG}, {ENOSTR, TERROR_ENOSTR}, {ECONNREFUSED, TERROR_ECONNREFUSED},
        {EDQUOT, TERROR_EDQUOT}, {0, TERROR_UNKNOW},      {41, TERROR_UNKNOW},
        {45, TERROR_UNKNOW},     {117, TERROR_UNKNOW},
    };
    for (const auto& [number, error] : cases) EXPECT_EQ(tos_convert_error(number), -error) << number;
}

TEST(GlobalLock, IsRecursiveAndKeepsOtherThreadsOut) {
    EXPECT_EQ(PELX_GlobalLock_Unlock(), -1);

    int counter = 0;
    const auto count = [&counter] {
        for (int round = 0; round < 1000; ++round) {
            PELX_GlobalLock_Lock();
            PELX_GlobalLock_Lock();
            const int seen = counter;
            EXPECT_EQ(PELX_GlobalLock_Unlock(), 0);
            counter = seen + 1;
            EXPECT_EQ(PELX_GlobalLock_Unlock(), 0);
        }
    };
    std::thread other(count);
    count();
    other.join();
    EXPECT_EQ(counter, 2000);
}

class DescriptorSets : public testing::Test {
protected:
    using Sets = pelx::Handle<qova_fdset_t, qova_platform_fdset_del>;

    static Sets make() {
        qova_fdset_t* made = nullptr;
        EXPECT_EQ(qova_platform_fdset_new(&made), 0);
        return Sets(made);
    }

    void SetUp() override {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        reader.reset(ends[0]);
        writer.reset(ends[1]);
    }

    Sets sets = make();
    pelx::Descriptor reader;
    pelx::Descriptor writer;
};

TEST_F(DescriptorSets, ReportOnlyWhatTheLastSelectFoundReady) {
    const Sets master = make();
    qova_platform_fdset_set(master.get(), reader.get(), QOVA_FD_EVENT_READ);
    qova_platform_fdset_set(master.get(), writer.get(), QOVA_FD_EVENT_WRITE);
    qova_platform_fdset_events_copy(sets.get(), master.get(), QOVA_FD_EVENT_READ);
    EXPECT_FALSE(qova_platform_fdset_isset(sets.get(), reader.get(), QOVA_FD_EVENT_READ));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(qova_platform_fdset_select(sets.get(), 30), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    ASSERT_EQ(write(writer.get(), "x", 1), 1);
    qova_platform_fdset_events_copy(sets.get(), master.get(), QOVA_FD_EVENT_READ);
    EXPECT_EQ(qova_platform_fdset_select(sets.get(), -1), 1);
    EXPECT_TRUE(qova_platform_fdset_isset(sets.get(), reader.get(), QOVA_FD_EVENT_READ));
    EXPECT_FALSE(qova_platform_fdset_isset(sets.get(), reader.get(), QOVA_FD_EVENT_WRITE));

    qova_platform_fdset_clr(sets.get(), reader.get(), QOVA_FD_EVENT_READ);
    EXPECT_EQ(qova_platform_fdset_select(sets.get(), 0), 0);
}

TEST_F(DescriptorSets, RefuseWhatLiesOutsideThem) {
    // One past the read set is the first bit of the write set.
    qova_platform_fdset_set(sets.get(), writer.get(), QOVA_FD_EVENT_WRITE);
    ASSERT_EQ(qova_platform_fdset_select(sets.get(), 0), 1);

    for (const int32_t fd : {-1, 1024, 1024 + writer.get(), INT32_MAX, INT32_MIN}) {
        EXPECT_FALSE(qova_platform_fdset_isset(sets.get(), fd, QOVA_FD_EVENT_READ)) << fd;
        EXPECT_EQ(qova_platform_fdset_set(sets.get(), fd, QOVA_FD_EVENT_READ), 17826069) << fd;
        EXPECT_EQ(qova_platform_fdset_clr(sets.get(), fd, QOVA_FD_EVENT_READ), 17826069) << fd;
    }
    EXPECT_EQ(qova_platform_fdset_set(sets.get(), 0, qova_fdset_events_t{3}), TERROR_EINVAL);
    EXPECT_EQ(sets->max_fd, writer.get());

    EXPECT_EQ(qova_platform_fdset_set(sets.get(), 1023, QOVA_FD_EVENT_EXCEPT), 0);
    EXPECT_EQ(qova_platform_fdset_clr(sets.get(), 1023, QOVA_FD_EVENT_EXCEPT), 0);
    EXPECT_EQ(sets->max_fd, 1023);
}

}  // namespace
