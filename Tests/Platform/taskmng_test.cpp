#include "qova_taskmng.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <functional>
#include <list>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Support/waiting.h"
#include "Support/wall_clock.h"

namespace {

using namespace std::chrono_literals;
using pelx::Lock;
using test::eventually;
using testing::ElementsAre;

constexpr uint32_t kHourMs = 3'600'000;
constexpr uint32_t kForEver = 0;

/// One task and what it saw. Its callback writes it under gTaskLock.
struct Probe {
    qova_task_t handle = nullptr;
    std::function<void(qova_task_t)> onCall;
    std::vector<bool> lastRunFlags;

    size_t calls() const {
        const Lock lock(gTaskLock);
        return lastRunFlags.size();
    }

    bool reaches(size_t count) const {
        return eventually([&] { return calls() >= count; });
    }

    static int32_t call(qova_task_t task, uint32_t, uint16_t, void* arg, bool lastRun) {
        auto& probe = *static_cast<Probe*>(arg);
        probe.lastRunFlags.push_back(lastRun);
        if (probe.onCall) probe.onCall(task);
        return -1;  // must not keep the other tasks from running
    }
};

class TaskManager : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(qova_TaskMng_Init(), 0); }
    void TearDown() override { qova_TaskMng_DeInit(); }

    Probe& start(uint32_t periodMs, uint32_t aliveMs = kForEver,
                 std::function<void(qova_task_t)> onCall = {}) {
        const Lock lock(gTaskLock);
        Probe& probe = probes_.emplace_back();
        probe.onCall = std::move(onCall);
        probe.handle = qova_TaskMng_Create(periodMs, aliveMs, 0, Probe::call, &probe);
        return probe;
    }

    /// Returns once every task that was due has run.
    void awaitPass() {
        Probe& marker = start(kHourMs);
        ASSERT_TRUE(marker.reaches(1));
        qova_TaskMng_Delete(marker.handle);
    }

private:
    std::list<Probe> probes_;
};

TEST_F(TaskManager, CallsBackOnItsOwnThreadWithTheTasksSettings) {
    static std::atomic<qova_task_t> called;
    const auto check = [](qova_task_t task, uint32_t ms, uint16_t priority, void* arg, bool) {
        char thread[16] = {};
        pthread_getname_np(pthread_self(), thread, sizeof thread);
        EXPECT_STREQ(thread, "pelx_taskmgr");
        EXPECT_EQ(std::tuple(ms, priority, arg), std::tuple(kHourMs, 7, &called));
        called = task;
        return 0;
    };
    qova_task_t task = qova_TaskMng_Create(kHourMs, kForEver, 7, check, &called);
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(eventually([&] { return called == task && gPELXSktaskMgrTS != 0; }));
}

TEST_F(TaskManager, ANewTaskIsDueAtOnceAndKeepsItsPeriodAcrossTheWrapOfTheTick) {
    test::passTime(pelx::Millis(0 - qova_platform_GetTickCount()) + 1min);
    Probe& early = start(kHourMs);
    ASSERT_TRUE(early.reaches(1));

    test::passTime(pelx::Millis(0 - qova_platform_GetTickCount()) - 1min);
    Probe& late = start(kHourMs);
    ASSERT_TRUE(late.reaches(1));
    test::passTime(50min);
    awaitPass();
    EXPECT_EQ(late.calls(), 1);
    test::passTime(10min);
    EXPECT_TRUE(late.reaches(2));
}

TEST_F(TaskManager, NeitherAShortPeriodNorNoneMakesTheThreadSpin) {
    for (const uint32_t periodMs : {0, 20}) {
        const auto began = std::chrono::steady_clock::now();
        Probe& probe = start(periodMs);
        ASSERT_TRUE(probe.reaches(12));
        EXPECT_GE(std::chrono::steady_clock::now() - began, 10 * pelx::Millis(std::max(periodMs, 1U)));
        qova_TaskMng_Delete(probe.handle);
    }
}

// An idle device's manager, with the session alive task of a second, is woken by its task alone.
TEST_F(TaskManager, SleepsUntilTheNextTaskIsDue) {
    Probe& probe = start(1000);
    ASSERT_TRUE(probe.reaches(1));
    std::set<time_t> passes;
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < end) {
        passes.insert(gPELXSktaskMgrTS.load());
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_LE(passes.size(), 5U);
    EXPECT_GE(probe.calls(), 3U);
}

TEST_F(TaskManager, TheFirstDueCallAfterTheAliveTimeIsTheLastRun) {
    Probe& probe = start(kHourMs, kHourMs * 3 / 2);
    for (size_t calls = 1; calls <= 3; ++calls) {
        ASSERT_TRUE(probe.reaches(calls));
        test::passTime(1h);
    }
    awaitPass();
    EXPECT_EQ(qova_TaskMng_Delete(probe.handle), 0);
    EXPECT_THAT(probe.lastRunFlags, ElementsAre(false, false, true));
}

// The clock of a camera or a phone is set, by NTP or by hand, while its tasks run.
TEST_F(TaskManager, SettingTheTimeOfDayNeitherEndsATaskNorCallsItEarly) {
    Probe& probe = start(kHourMs, kHourMs * 3 / 2);
    ASSERT_TRUE(probe.reaches(1));
    for (const auto move : {-1h, 2h}) {
        test::shiftWallClock(move);
        awaitPass();
        EXPECT_EQ(probe.calls(), 1) << move.count();
    }
    test::shiftWallClock(-1h);

    for (size_t calls = 2; calls <= 3; ++calls) {
        test::passTime(1h);
        ASSERT_TRUE(probe.reaches(calls));
    }
    awaitPass();
    EXPECT_THAT(probe.lastRunFlags, ElementsAre(false, false, true));
    test::passTime(-2h);
}

TEST_F(TaskManager, ResettingTheCounterRunsATaskOnceMore) {
    Probe& probe = start(kHourMs);
    ASSERT_TRUE(probe.reaches(1));
    EXPECT_EQ(qova_TaskMng_ResetTimeCounter(probe.handle), 1);
    awaitPass();
    EXPECT_EQ(probe.calls(), 2);
}

TEST_F(TaskManager, ACallbackDeletesItselfAndANeighbourAndCreatesAnother) {
    std::atomic<Probe*> successor = nullptr;
    Probe* neighbour = nullptr;
    Probe* first = nullptr;
    {
        const Lock lock(gTaskLock);
        first = &start(0, kForEver, [&](qova_task_t self) {
            EXPECT_EQ(qova_TaskMng_Delete(self), 1);
            EXPECT_EQ(qova_TaskMng_Delete(self), 0);
            qova_TaskMng_DeleteIfExist(&neighbour->handle);
            successor = &start(0);
        });
        neighbour = &start(0);
    }
    ASSERT_TRUE(eventually([&] { return successor != nullptr; }));
    ASSERT_TRUE(successor.load()->reaches(3));
    EXPECT_EQ(first->calls(), 1);
    EXPECT_EQ(neighbour->calls(), 0);
    EXPECT_EQ(neighbour->handle, nullptr);
}

TEST_F(TaskManager, ADeadHandleNeverHitsTheTaskThatTookItsPlace) {
    qova_task_t released = start(0).handle;
    qova_TaskMng_DeInit();
    ASSERT_EQ(qova_TaskMng_Init(), 0);
    qova_task_t deleted = start(0).handle;
    EXPECT_EQ(qova_TaskMng_Delete_Now(deleted), 1);

    Probe& heir = start(0);
    for (qova_task_t dead : {released, deleted, qova_task_t{}}) {
        EXPECT_EQ(qova_TaskMng_Delete(dead), 0);
        EXPECT_EQ(qova_TaskMng_ResetTimeCounter(dead), 0);
    }
    EXPECT_TRUE(heir.reaches(heir.calls() + 1));
}

TEST_F(TaskManager, NoTaskIsLostOrRunAfterItsDeletionWhileThreadsComeAndGo) {
    const auto churn = [this](unsigned seed) {
        std::minstd_rand random(seed);
        std::array<Probe*, 30> slots{};
        std::vector<std::pair<Probe*, size_t>> ended;
        for (int step = 0; step < 600; ++step) {
            Probe*& slot = slots[random() % slots.size()];
            if (Probe* probe = std::exchange(slot, nullptr)) {
                EXPECT_EQ(qova_TaskMng_Delete(probe->handle), 1);
                ended.emplace_back(probe, probe->lastRunFlags.size());
            } else {
                slot = &start(0);
            }
        }
        for (Probe* probe : slots) EXPECT_TRUE(probe == nullptr || probe->reaches(probe->calls() + 1));
        for (const auto& [probe, calls] : ended) EXPECT_EQ(probe->calls(), calls);
    };
    std::thread other(churn, 1);
    churn(2);
    other.join();
}

TEST_F(TaskManager, StopsWithItsLastReferenceAndWithoutALastRun) {
    ASSERT_EQ(qova_TaskMng_Init(), 0);
    Probe& probe = start(0, kHourMs);
    qova_TaskMng_DeInit();
    ASSERT_TRUE(probe.reaches(probe.calls() + 1));

    qova_TaskMng_DeInit();
    const size_t calls = probe.calls();
    EXPECT_THAT(probe.lastRunFlags, testing::Each(false));
    EXPECT_EQ(start(0).handle, nullptr);

    qova_TaskMng_DeInit();  // one too many
    ASSERT_EQ(qova_TaskMng_Init(), 0);
    awaitPass();
    EXPECT_EQ(probe.calls(), calls);
}

}  // namespace
