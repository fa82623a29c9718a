#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "Support/waiting.h"
#include "bytes.h"
#include "containers.h"
#include "sync.h"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

TEST(Event, LosesNoWakeUpBetweenTwoThreads) {
    pelx::Event changed;
    std::atomic<int> turn{0};
    const auto play = [&](int first) {
        for (int mine = first; mine < 2000; mine += 2) {
            // A lost wake-up would still end in success, but only at the deadline.
            const auto deadline = pelx::Deadline::after(test::kPatience);
            ASSERT_TRUE(changed.waitUntil(deadline, [&] { return turn == mine; }));
            ASSERT_FALSE(deadline.passed());
            ++turn;
            changed.notify();
        }
    };
    std::thread other(play, 1);
    play(0);
    other.join();
}

TEST(Event, GivesUpAtTheDeadlineButRemembersAnEarlierNotice) {
    pelx::Event changed;
    const auto deadline = pelx::Deadline::after(20ms);
    EXPECT_FALSE(changed.waitUntil(deadline, [] { return false; }));
    EXPECT_TRUE(deadline.passed());

    const uint32_t seen = changed.notices();
    changed.notify();
    EXPECT_TRUE(changed.waitForNotice(seen, pelx::Deadline::never()));
}

TEST(Containers, AVectorThatCannotGrowKeepsItsElements) {
    pelx::Vector<int> numbers;
    for (const int number : {1, 2, 3, 4, 5}) ASSERT_NE(pelx::tryAppend(numbers, number), nullptr);
    EXPECT_FALSE(pelx::tryResize(numbers, INT32_MAX));
    EXPECT_FALSE(pelx::tryReserve(numbers, SIZE_MAX));
    EXPECT_THAT(numbers, ElementsAre(1, 2, 3, 4, 5));
}

TEST(Containers, AFullVectorMayAppendOneOfItsOwnElements) {
    pelx::Vector<int> numbers;
    ASSERT_NE(pelx::tryAppend(numbers, 7), nullptr);
    while (numbers.size() < 5) ASSERT_NE(pelx::tryAppend(numbers, numbers.front()), nullptr);
    EXPECT_THAT(numbers, ElementsAre(7, 7, 7, 7, 7));
}

TEST(Containers, AnElementMayGrowAContainerWhileItIsBeingAdded) {
    struct Row {
        explicit Row(int first) { EXPECT_NE(pelx::tryAppend(cells, first), nullptr); }
        pelx::List<int> cells;
    };
    pelx::Map<int, Row> rows;
    const Row* row = pelx::tryEmplace(rows, 2, 20);
    ASSERT_NE(pelx::tryEmplace(rows, 1, 10), nullptr);
    EXPECT_EQ(pelx::tryEmplace(rows, 2, 99), row);
    EXPECT_THAT(rows.at(1).cells, ElementsAre(10));
    EXPECT_THAT(rows.at(2).cells, ElementsAre(20));
}

TEST(ByteReader, FailsForGoodOnceItRunsShortUnlessAskedToPad) {
    const uint8_t message[] = {0x01, 0x02, 0x03};
    pelx::ByteReader strict(message);
    EXPECT_EQ(strict.read<uint16_t>(), 0x0201);
    EXPECT_TRUE(strict.ok());
    EXPECT_EQ(strict.read<uint16_t>(), 0);
    EXPECT_EQ(strict.read<uint8_t>(), 0);
    EXPECT_FALSE(strict.ok());

    pelx::ByteReader lenient(message);
    EXPECT_EQ(lenient.readPadded<uint32_t>(), 0x030201);
    EXPECT_TRUE(lenient.ok());
}

TEST(ByteWriter, WritesNothingMoreOnceSomethingDidNotFit) {
    uint8_t buffer[] = {9, 9, 9, 9};
    pelx::ByteWriter writer(buffer);
    writer.write(uint16_t{0x0201});
    writer.zeros(1);
    EXPECT_TRUE(writer.ok());
    writer.write(uint16_t{0x0505});
    writer.write(uint8_t{6});
    EXPECT_FALSE(writer.ok());
    EXPECT_THAT(buffer, ElementsAre(1, 2, 0, 9));
}

TEST(TextField, IsTerminatedOnlyWhereThatIsPromised) {
    char field[4];
    pelx::fillField(field, "abcdef");
    EXPECT_EQ(pelx::textOf(field), "abcd");
    pelx::copyText(field, "abcdef");
    EXPECT_STREQ(field, "abc");
    pelx::fillField(field, "x");
    EXPECT_THAT(field, ElementsAre('x', 0, 0, 0));
}

}  // namespace
