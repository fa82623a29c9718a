/*
 * Tests the block and packet FIFOs, which hold entries numbered by frame and position in either a
 * list or a tree. Two adapter structs give both families the same static functions, and a typed
 * fixture runs the shared tests over each with a fresh list and tree. An entry belongs to the
 * caller until a put takes it, and again once a get hands it back; a put that answers 0 has not
 * taken it. Later tests cover lost positions of block frames, and the acknowledgement, walking and
 * threading of packet queues.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "fifo/block_fifo.h"
#include "fifo/packet_fifo.h"

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// Both families behind one face, so that what they share is tested once.
struct Blocks {
    using Fifo = block_fifo_t;
    using Entry = block_t;

    static Fifo* make(uint32_t kind) { return qova_block_FifoNew(kind); }
    static void release(Fifo* fifo) { qova_block_FifoRelease(fifo); }
    // Makes an entry whose bytes all hold the low byte of its position. Alloc copies the data, so
    // the local vector may go. Frame and position are filled in afterwards and must be set before
    // a put, because a tree sorts by them.
    static Entry* entry(uint32_t frmNo, uint16_t pos, uint32_t bytes = 10) {
        const std::vector<uint8_t> data(bytes, static_cast<uint8_t>(pos));
        Entry* made = qova_block_Alloc(data.data(), bytes, nullptr, 0);
        made->i_frmNo = frmNo;
        made->i_pos = pos;
        return made;
    }
    static void free(Entry* entry) { qova_block_Release(entry); }
    static uint32_t put(Fifo* fifo, Entry* entry) { return qova_block_FifoPut(fifo, entry); }
    static uint32_t prepend(Fifo* fifo, Entry* entry) { return qova_block_FifoPrepend(fifo, entry); }
    // Unlike a plain put, it refuses an entry whose frame and position are already held, or one
    // without bytes. It then answers 0 and the caller must free the entry.
    static uint32_t putUnique(Fifo* fifo, Entry* entry) {
        return qova_block_FifoPutByPassSameBlock(fifo, entry);
    }
    static uint32_t putFrame(Fifo* fifo, Entry* chain) { return qova_block_FifoPutFrmNo(fifo, chain); }
    static Entry* get(Fifo* fifo) { return qova_block_FifoGet(fifo); }
    // Takes out the frame's entries as one chain linked through p_next, which the caller frees
    // entry by entry; null if the frame is not held.
    static Entry* getFrame(Fifo* fifo, uint32_t frmNo) { return qova_block_FifoGetByFrmNo(fifo, frmNo); }
    static Entry* getAt(Fifo* fifo, uint32_t frmNo, uint16_t pos) {
        return qova_block_FifoGetByFrmNoPos(fifo, frmNo, pos);
    }
    static uint32_t size(Fifo* fifo) { return qova_block_FifoSize(fifo); }
    static uint32_t count(Fifo* fifo) { return qova_block_FifoCount(fifo); }
    static uint32_t first(Fifo* fifo) { return qova_block_FifoGetFirstFrmNo(fifo); }
    static uint32_t min(Fifo* fifo) { return qova_block_FifoGetMinFrmNo(fifo); }
    static uint32_t max(Fifo* fifo) { return qova_block_FifoGetMaxFrmNo(fifo); }
    static uint32_t frames(Fifo* fifo) { return qova_block_FifoGetFrmCount(fifo); }
    static uint32_t countOf(Fifo* fifo, uint32_t frmNo) { return qova_block_FifoCountByFrmNo(fifo, frmNo); }
    // Answers 1 for a frame that is held or that the floor already covers; for another it answers
    // 0 and raises the floor to that number.
    static int32_t exists(Fifo* fifo, uint32_t frmNo, uint32_t* floor) {
        return qova_block_FifoExist(fifo, frmNo, floor);
    }
    static uint32_t removeBelow(Fifo* fifo, uint32_t frmNo) {
        return qova_block_FifoRemoveAllFramesLessThanFrmNo(fifo, frmNo);
    }
    static uint32_t removeAbove(Fifo* fifo, uint32_t frmNo) {
        return qova_block_FifoRemoveAllFramesBiggerThanFrmNo(fifo, frmNo);
    }
    static uint32_t removeBefore16(Fifo* fifo, uint32_t frmNo) {
        return qova_block_FifoRemoveAllFramesLessThanUint16FrmNo(fifo, frmNo);
    }
    // The block call reports success as 0, while the packet call reports the bytes it freed;
    // turning both into a bool lets one test serve both.
    static bool removeFrame(Fifo* fifo, uint32_t frmNo) {
        return qova_block_FifoRemoveFrameByFrmNo(fifo, frmNo) == 0;
    }
};

// Has the same function names as Blocks, since the shared tests call them through TypeParam and
// must compile with either.
struct Packets {
    using Fifo = packet_fifo_t;
    using Entry = packet_t;

    static Fifo* make(uint32_t kind) { return qova_packet_FifoNew(static_cast<uint16_t>(kind)); }
    static void release(Fifo* fifo) { qova_packet_FifoRelease(fifo); }
    static Entry* entry(uint32_t frmNo, uint16_t pos, uint32_t bytes = 10) {
        const std::vector<uint8_t> data(bytes, static_cast<uint8_t>(pos));
        Entry* made = qova_packet_Alloc(data.data(), bytes, nullptr, 0, 0);
        made->i_frmNo = frmNo;
        made->i_pos = pos;
        return made;
    }
    static void free(Entry* entry) { qova_packet_Release(entry); }
    static uint32_t put(Fifo* fifo, Entry* entry) { return qova_packet_FifoPut(fifo, entry); }
    static uint32_t prepend(Fifo* fifo, Entry* entry) { return qova_packet_FifoPrepend(fifo, entry); }
    static uint32_t putUnique(Fifo* fifo, Entry* entry) {
        return qova_packet_FifoPutByPassSameBlock(fifo, entry);
    }
    static uint32_t putFrame(Fifo* fifo, Entry* chain) { return qova_packet_FifoPutFrmNo(fifo, chain); }
    static Entry* get(Fifo* fifo) { return qova_packet_FifoGet(fifo); }
    static Entry* getFrame(Fifo* fifo, uint32_t frmNo) { return qova_packet_FifoGetByFrmNo(fifo, frmNo); }
    static Entry* getAt(Fifo* fifo, uint32_t frmNo, uint16_t pos) {
        return qova_packet_FifoGetByFrmNoPos(fifo, frmNo, pos);
    }
    static uint32_t size(Fifo* fifo) { return qova_packet_FifoSize(fifo); }
    static uint32_t count(Fifo* fifo) { return qova_packet_FifoCount(fifo); }
    static uint32_t first(Fifo* fifo) { return qova_packet_FifoGetFirstFrmNo(fifo); }
    static uint32_t min(Fifo* fifo) { return qova_packet_FifoGetMinFrmNo(fifo); }
    static uint32_t max(Fifo* fifo) { return qova_packet_FifoGetMaxFrmNo(fifo); }
    static uint32_t frames(Fifo* fifo) { return qova_packet_FifoGetFrmCount(fifo); }
    static uint32_t countOf(Fifo* fifo, uint32_t frmNo) { return qova_packet_FifoCountByFrmNo(fifo, frmNo); }
    static int32_t exists(Fifo* fifo, uint32_t frmNo, uint32_t* floor) {
        return qova_packet_FifoExist(fifo, frmNo, floor);
    }
    static uint32_t removeBelow(Fifo* fifo, uint32_t frmNo) {
        return qova_packet_FifoRemoveAllFramesLessThanFrmNo(fifo, frmNo);
    }
    static uint32_t removeAbove(Fifo* fifo, uint32_t frmNo) {
        return qova_packet_FifoRemoveAllFramesBiggerThanFrmNo(fifo, frmNo);
    }
    static uint32_t removeBefore16(Fifo* fifo, uint32_t frmNo) {
        return qova_packet_FifoRemoveAllFramesLessThanUint16FrmNo(fifo, frmNo);
    }
    static bool removeFrame(Fifo* fifo, uint32_t frmNo) {
        return qova_packet_FifoRemoveFrameByFrmNo(fifo, frmNo) > 0;
    }
};

// Gives each shared test its own list and tree of the chosen family. Tests that make further FIFOs
// release them themselves; entries still held in these two at the end are left to the release in
// the destructor.
template <class Family>
class Fifos : public testing::Test {
protected:
    using Fifo = typename Family::Fifo;
    using Entry = typename Family::Entry;

    ~Fifos() override {
        Family::release(list);
        Family::release(tree);
    }

    // Returns nothing because ASSERT_GT leaves a function by a bare return; a failure ends this
    // helper but not the test that called it.
    static void putFrames(Fifo* fifo, std::initializer_list<uint32_t> frmNos) {
        for (const uint32_t frmNo : frmNos) ASSERT_GT(Family::put(fifo, Family::entry(frmNo, 0)), 0U);
    }

    /// Takes everything out in order, as (frame, position) pairs.
    static std::vector<std::pair<uint32_t, uint16_t>> drain(Fifo* fifo) {
        std::vector<std::pair<uint32_t, uint16_t>> taken;
        while (Entry* entry = Family::get(fifo)) {
            taken.emplace_back(entry->i_frmNo, entry->i_pos);
            Family::free(entry);
        }
        return taken;
    }

    // Uses up the chain: the next pointer is read before the entry is freed, as the entry may not
    // be touched afterwards.
    static std::vector<uint16_t> positions(Entry* chain) {
        std::vector<uint16_t> found;
        while (chain != nullptr) {
            Entry* next = chain->p_next;
            found.push_back(chain->i_pos);
            Family::free(chain);
            chain = next;
        }
        return found;
    }

    Fifo* list = Family::make(PACKET_LIST_TREE);
    Fifo* tree = Family::make(PACKET_BINARY_TREE);
};

using Families = testing::Types<Blocks, Packets>;
// Each TYPED_TEST below runs once with Blocks and once with Packets. Fixture members need this->
// there, since the base class depends on the type.
TYPED_TEST_SUITE(Fifos, Families);

TYPED_TEST(Fifos, ATreeOrdersAFrameByPositionAndAListKeepsArrival) {
    // Positions arrive as 2, 0, 1. The tree hands them back as 0, 1, 2 and the list as they came.
    // With frame 3 added, the tree holds 4 entries of 10 bytes, so 40.
    for (const uint16_t pos : {2, 0, 1}) {
        TypeParam::put(this->tree, TypeParam::entry(7, pos));
        TypeParam::put(this->list, TypeParam::entry(7, pos));
    }
    TypeParam::put(this->tree, TypeParam::entry(3, 5));
    EXPECT_EQ(TypeParam::count(this->tree), 4U);
    EXPECT_EQ(TypeParam::size(this->tree), 40U);
    EXPECT_EQ(TypeParam::countOf(this->tree, 7), 3U);

    EXPECT_THAT(this->positions(TypeParam::getFrame(this->tree, 7)), ElementsAre(0, 1, 2));
    EXPECT_THAT(this->positions(TypeParam::getFrame(this->list, 7)), ElementsAre(2, 0, 1));
    EXPECT_EQ(TypeParam::count(this->tree), 1U);
    EXPECT_EQ(TypeParam::size(this->tree), 10U);
    EXPECT_EQ(TypeParam::getFrame(this->tree, 7), nullptr);

    for (const uint16_t pos : {2, 0, 1}) TypeParam::put(this->tree, TypeParam::entry(9, pos));
    EXPECT_THAT(this->drain(this->tree),
                ElementsAre(std::pair(3U, 5), std::pair(9U, 0), std::pair(9U, 1), std::pair(9U, 2)));
    EXPECT_EQ(TypeParam::size(this->tree), 0U);
}

TYPED_TEST(Fifos, OnlyTheBypassRefusesAHeldFrameAndPosition) {
    for (auto* fifo : {this->list, this->tree}) {
        ASSERT_GT(TypeParam::putUnique(fifo, TypeParam::entry(4, 1, 5)), 0U);
        auto* twin = TypeParam::entry(4, 1, 6);
        EXPECT_EQ(TypeParam::putUnique(fifo, twin), 0U);
        EXPECT_EQ(TypeParam::count(fifo), 1U);
        // Position 2 is free, so it is the missing bytes that cause this refusal.
        auto* empty = TypeParam::entry(4, 2, 0);
        EXPECT_EQ(TypeParam::putUnique(fifo, empty), 0U);
        TypeParam::free(empty);

        EXPECT_GT(TypeParam::put(fifo, twin), 0U);  // a plain put takes it, behind the first
        // Each call takes out one entry, the earlier of two equal ones first.
        auto* first = TypeParam::getAt(fifo, 4, 1);
        auto* second = TypeParam::getAt(fifo, 4, 1);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(first->i_buffer, 5U);
        EXPECT_EQ(second->i_buffer, 6U);
        EXPECT_EQ(TypeParam::getAt(fifo, 4, 1), nullptr);
        TypeParam::free(first);
        TypeParam::free(second);
        EXPECT_EQ(TypeParam::count(fifo), 0U);
    }
}

TYPED_TEST(Fifos, ATreeRefusesAFrameThatItHoldsWhole) {
    auto* chain = TypeParam::entry(5, 0);
    chain->p_next = TypeParam::entry(5, 1);
    ASSERT_EQ(TypeParam::putFrame(this->tree, chain), 20U);
    // Position 2 is new, yet the tree refuses it because frame 5 is already there; count and bytes
    // stay as they were.
    auto* again = TypeParam::entry(5, 2);
    EXPECT_EQ(TypeParam::putFrame(this->tree, again), 0U);
    EXPECT_EQ(TypeParam::count(this->tree), 2U);
    EXPECT_EQ(TypeParam::size(this->tree), 20U);
    TypeParam::free(again);

    auto* more = TypeParam::entry(5, 2);
    more->p_next = TypeParam::entry(6, 0);
    EXPECT_EQ(TypeParam::putFrame(this->list, more), 20U);
    TypeParam::put(this->list, TypeParam::entry(8, 0));
    EXPECT_EQ(TypeParam::prepend(this->list, TypeParam::entry(1, 0)), 40U);
    EXPECT_THAT(this->drain(this->list),
                ElementsAre(std::pair(1U, 0), std::pair(5U, 2), std::pair(6U, 0), std::pair(8U, 0)));
    EXPECT_EQ(TypeParam::prepend(this->list, TypeParam::entry(2, 0)), 10U);  // into an empty list
    // This put shows that the prepend into an empty list also set the tail; otherwise frame 3
    // would not come out behind frame 2.
    TypeParam::put(this->list, TypeParam::entry(3, 0));
    EXPECT_THAT(this->drain(this->list), ElementsAre(std::pair(2U, 0), std::pair(3U, 0)));
}

TYPED_TEST(Fifos, FrameNumbersOfBothKinds) {
    this->putFrames(this->list, {7, 3, 9});
    this->putFrames(this->tree, {7, 3, 9});
    for (auto* fifo : {this->list, this->tree}) {
        EXPECT_EQ(TypeParam::min(fifo), 3U);
        EXPECT_EQ(TypeParam::max(fifo), 9U);
    }
    EXPECT_EQ(TypeParam::first(this->list), 7U);
    EXPECT_EQ(TypeParam::first(this->tree), 3U);  // the frame that a get takes next

    auto* counted = TypeParam::make(PACKET_LIST_TREE);
    auto* grouped = TypeParam::make(PACKET_BINARY_TREE);
    this->putFrames(counted, {1, 1, 2, 2, 3});
    this->putFrames(grouped, {1, 1, 2, 2, 3});
    EXPECT_EQ(TypeParam::frames(counted), 4U);
    EXPECT_EQ(TypeParam::frames(grouped), 3U);
    TypeParam::release(counted);
    TypeParam::release(grouped);

    auto* empty = TypeParam::make(PACKET_BINARY_TREE);
    EXPECT_EQ(
        TypeParam::min(empty) + TypeParam::max(empty) + TypeParam::first(empty) + TypeParam::frames(empty),
        0U);
    TypeParam::release(empty);
}

TYPED_TEST(Fifos, TheExistenceTestRaisesItsFloorForWhatItLetsThrough) {
    uint32_t floor = 0;
    // The floor starts at 0. Frame 1 is let through and raises it to 1; asked again, the tree
    // answers 1 since the floor covers that number. Once the list holds frame 5, frame 1 is
    // covered there as well, while 2 lies above the floor, passes and raises it to 2.
    EXPECT_EQ(TypeParam::exists(this->list, 1, &floor), 0);  // an empty list has no floor
    EXPECT_EQ(floor, 1U);
    EXPECT_EQ(TypeParam::exists(this->tree, 1, &floor), 1);  // a tree has one even when empty
    this->putFrames(this->list, {5});
    EXPECT_EQ(TypeParam::exists(this->list, 5, nullptr), 1);
    EXPECT_EQ(TypeParam::exists(this->list, 1, &floor), 1);
    EXPECT_EQ(TypeParam::exists(this->list, 2, &floor), 0);
    EXPECT_EQ(floor, 2U);
}

TYPED_TEST(Fifos, RemovalsFreeBelowAboveAndOneFrame) {
    for (auto* fifo : {this->list, this->tree}) {
        // Below 4 go frames 1 and 2, 20 bytes; above 8 goes frame 9, 10 bytes. Frame 6 can be
        // removed once, which leaves 4 and 8, the two limits themselves.
        this->putFrames(fifo, {4, 1, 8, 6, 2, 9});
        EXPECT_EQ(TypeParam::removeBelow(fifo, 4), 20U);
        EXPECT_EQ(TypeParam::removeAbove(fifo, 8), 10U);
        EXPECT_TRUE(TypeParam::removeFrame(fifo, 6));
        EXPECT_FALSE(TypeParam::removeFrame(fifo, 6));
        EXPECT_EQ(TypeParam::count(fifo), 2U);
        EXPECT_EQ(TypeParam::size(fifo), 20U);
        EXPECT_EQ(TypeParam::min(fifo), 4U);
        EXPECT_EQ(TypeParam::max(fifo), 8U);
    }
}

// One case: the numbers put in, the number whose predecessors are to go, and those that must
// remain.
struct Wrap {
    std::vector<uint32_t> held;
    uint32_t before;
    std::vector<uint32_t> left;
};

TYPED_TEST(Fifos, TheSixteenBitRemovalFollowsTheWrap) {
    // The step from a frame to the target is taken modulo 65536. From 65534 to 5 it is 7, so the
    // frame is behind and goes; from 100 to 40005 it is 39905, more than 32768, so the frame
    // counts as ahead and stays.
    const std::vector<Wrap> listCases{
        {{65534, 65535, 0, 4, 5, 6}, 5, {5, 6}},
        {{100, 40000}, 40005, {100}},  // 100 lies more than half the circle behind
        {{1, 2, 3}, 2, {2, 3}},
    };
    const std::vector<Wrap> treeCases{
        {{65530, 65531, 1, 2}, 2, {2}},
        {{65530, 65531, 1, 2}, 65531, {1, 2, 65530, 65531}},
        {{0, 40000}, 40005, {0}},      // the two straddle; 0 comes after 40005
        {{10, 20, 30}, 25, {30}},      // no wrap
        {{65000, 65535}, 3, {}},       // the target lies past the wrap
        {{30000}, 5, {30000}},         // the target comes before the frame
        {{65535}, 5, {}},              // one frame just before the wrap
        {{100, 70000}, 150, {70000}},  // a number past 16 bits is never in the span
    };
    for (const auto& [cases, fifo] : {std::pair{&listCases, this->list}, std::pair{&treeCases, this->tree}}) {
        for (const Wrap& wrap : *cases) {
            for (const uint32_t frmNo : wrap.held) TypeParam::put(fifo, TypeParam::entry(frmNo, 0));
            const uint32_t freed = TypeParam::removeBefore16(fifo, wrap.before);
            std::vector<uint32_t> left;
            // Draining also empties the FIFO, so that the next case starts from nothing.
            for (const auto& [frmNo, pos] : this->drain(fifo)) left.push_back(frmNo);
            // The cases name what is left in ascending order, so the tree's answer is sorted
            // before the comparison; a list is compared in the order it gives.
            if (fifo == this->tree) std::sort(left.begin(), left.end());
            EXPECT_THAT(left, ElementsAreArray(wrap.left)) << "before " << wrap.before;
            EXPECT_EQ(freed, 10 * (wrap.held.size() - wrap.left.size()));
        }
    }
}

// A tree FIFO against a plain model, through many random operations: every answer and every order must
// agree, and frames that come in ascending order must not make the tree deep.
TYPED_TEST(Fifos, ATreeAgreesWithAModelThroughRandomOperations) {
    // Keys sort by frame and then position as in the tree, and the multimap inserts an equal key
    // behind the earlier ones, as a plain put does.
    std::multimap<std::pair<uint32_t, uint16_t>, uint32_t> model;  // (frame, position) -> bytes
    // A fixed seed gives the same sequence on each run, so a failing step can be repeated.
    std::mt19937 random(7);
    const auto number = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
    uint32_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Three times in four, on average, the next ascending number is used, otherwise one drawn
        // from 0 to next, which may be held, gone or not yet seen. The + 1 keeps the divisor from
        // being 0 at the start.
        const uint32_t frmNo = number(4) == 0 ? number(next + 1) : next++ % 70000;
        const auto pos = static_cast<uint16_t>(number(4));
        switch (number(7)) {
            case 0:
            case 1: {
                // At least 1 byte, because the bypass refuses an empty entry and case 5 tells a
                // held frame by its bytes being above 0.
                const uint32_t bytes = 1 + number(50);
                TypeParam::put(this->tree, TypeParam::entry(frmNo, pos, bytes));
                model.emplace(std::pair(frmNo, pos), bytes);
                break;
            }
            case 2: {
                const uint32_t bytes = 1 + number(50);
                auto* entry = TypeParam::entry(frmNo, pos, bytes);
                const bool held = model.count(std::pair(frmNo, pos)) != 0;
                const bool taken = TypeParam::putUnique(this->tree, entry) != 0;
                EXPECT_NE(taken, held);
                if (taken) {
                    model.emplace(std::pair(frmNo, pos), bytes);
                } else {
                    TypeParam::free(entry);
                }
                break;
            }
            case 3: {
                auto* entry = TypeParam::get(this->tree);
                if (model.empty()) {
                    EXPECT_EQ(entry, nullptr);
                    break;
                }
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ(std::pair(entry->i_frmNo, entry->i_pos), model.begin()->first);
                EXPECT_EQ(entry->i_buffer, model.begin()->second);
                model.erase(model.begin());
                TypeParam::free(entry);
                break;
            }
            case 4: {
                auto* entry = TypeParam::getAt(this->tree, frmNo, pos);
                const auto held = model.find(std::pair(frmNo, pos));
                ASSERT_EQ(entry != nullptr, held != model.end());
                if (entry == nullptr) break;
                EXPECT_EQ(entry->i_buffer, held->second);  // the earliest of equal positions
                model.erase(held);
                TypeParam::free(entry);
                break;
            }
            case 5: {
                uint32_t bytes = 0;
                // Starts at the frame's first position and runs until the frame number changes.
                // The bytes are added before erase makes the iterator invalid, and erase hands
                // back the next one.
                for (auto at = model.lower_bound({frmNo, 0}); at != model.end() && at->first.first == frmNo;)
                    bytes += at->second, at = model.erase(at);
                const uint32_t before = TypeParam::size(this->tree);
                EXPECT_EQ(TypeParam::removeFrame(this->tree, frmNo), bytes > 0);
                EXPECT_EQ(before - TypeParam::size(this->tree), bytes);
                break;
            }
            default: {
                const uint32_t below = number(next + 1);
                uint32_t bytes = 0;
                while (!model.empty() && model.begin()->first.first < below)
                    bytes += model.begin()->second, model.erase(model.begin());
                EXPECT_EQ(TypeParam::removeBelow(this->tree, below), bytes);
                break;
            }
        }
        ASSERT_EQ(TypeParam::count(this->tree), model.size()) << "step " << step;
        const auto ofFrame = std::distance(model.lower_bound({frmNo, 0}), model.lower_bound({frmNo + 1, 0}));
        ASSERT_EQ(TypeParam::countOf(this->tree, frmNo), static_cast<uint32_t>(ofFrame)) << "step " << step;
    }
    // p_first is the root of a tree. 20000 entries fit in 15 full levels, so 24 leaves room for
    // imperfect balance; without balancing, ascending numbers would form one long branch.
    EXPECT_LE(this->tree->p_first->i_height, 24);
    std::vector<std::pair<uint32_t, uint16_t>> expected;
    for (const auto& [key, bytes] : model) expected.push_back(key);
    EXPECT_EQ(this->drain(this->tree), expected);
}

TEST(BlockFifo, LostPositionsOfAFrame) {
    for (const uint32_t kind : {PACKET_BINARY_TREE, PACKET_LIST_TREE}) {
        block_fifo_t* fifo = qova_block_FifoNew(kind);
        for (const uint16_t pos : {0, 2}) {
            block_t* entry = Blocks::entry(1, pos);
            // The size of 3000 bytes spans positions 0 to 2 here, so with 0 and 2 held, 1 is the
            // one lost. The answer is 1 while something is missing, and 0 when the frame is
            // complete or the array has no room.
            entry->i_frmSize = 3000;
            qova_block_FifoPut(fifo, entry);
        }
        uint16_t lost[8] = {};
        uint32_t count = 99;
        EXPECT_EQ(qova_block_FifoGetLostPos(fifo, 1, &count, lost, sizeof lost), 1);
        EXPECT_EQ(count, 1U);
        EXPECT_EQ(lost[0], 1);
        EXPECT_EQ(qova_block_FifoGetLostPos(fifo, 2, &count, lost, sizeof lost), 1);  // absent: whole
        EXPECT_EQ(count, 0U);
        EXPECT_EQ(qova_block_FifoGetLostPos(fifo, 1, &count, lost, 0), 0);

        block_t* last = Blocks::entry(1, 1);
        qova_block_FifoPut(fifo, last);
        EXPECT_EQ(qova_block_FifoGetLostPos(fifo, 1, &count, lost, sizeof lost), 0);
        EXPECT_EQ(count, 0U);

        // A peer's stated size far above what it sent: only as many as the list holds.
        block_t* huge = Blocks::entry(9, 2);
        huge->i_frmSize = UINT32_MAX;
        huge->frmInfoSize = UINT16_MAX;
        qova_block_FifoPut(fifo, huge);
        // The array's size is given in bytes, 16 here, which is room for 8 numbers; position 2 is
        // held and therefore skipped, so the list ends at 8.
        EXPECT_EQ(qova_block_FifoGetLostPos(fifo, 9, &count, lost, sizeof lost), 1);
        EXPECT_EQ(count, 8U);
        EXPECT_THAT(lost, ElementsAre(0, 1, 3, 4, 5, 6, 7, 8));

        uint32_t size = 0;
        uint16_t infoSize = 0;
        qova_block_FifoGetInfoByFrmNo(fifo, 9, &size, &infoSize);
        EXPECT_EQ(size, UINT32_MAX);
        EXPECT_EQ(infoSize, UINT16_MAX);
        qova_block_FifoGetInfoByFrmNo(fifo, 5, &size, nullptr);
        EXPECT_EQ(size, 0U);
        qova_block_FifoRelease(fifo);
    }
}

TEST(BlockFifo, AnEntryCarriesItsHeadThenItsData) {
    // Head and data lie in one buffer and i_buffer counts both, 2 + 4 = 6. Without either, the
    // entry has no buffer but must still be released.
    block_t* entry = qova_block_Alloc("data", 4, "hd", 2);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->i_buffer, 6U);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(entry->p_buffer), 6), "hddata");
    qova_block_Release(entry);
    block_t* bare = qova_block_Alloc(nullptr, 0, nullptr, 0);
    EXPECT_EQ(bare->p_buffer, nullptr);
    qova_block_Release(bare);
}

// Entries of the AV send queue: the frame head, with the packet number, lies at byte 20 of the head.
packet_t* sent(uint16_t packetNo, uint16_t state = STATE_NONACK, uint32_t bytes = 100) {
    // A queue entry of 40 head bytes and, by default, 100 data bytes. The number sits 2 bytes into
    // the frame head, hence 22. It is also stored as i_frmNo, so that tests can tell which entry
    // they got.
    uint8_t head[40] = {};
    std::memcpy(head + 22, &packetNo, sizeof packetNo);
    const std::vector<uint8_t> data(bytes);
    packet_t* entry = qova_packet_Alloc(data.data(), bytes, head, sizeof head, 0);
    entry->i_frmNo = packetNo;
    entry->i_state = state;
    return entry;
}

class SendQueue : public testing::Test {
protected:
    ~SendQueue() override { qova_packet_FifoRelease(queue); }

    packet_fifo_t* queue = qova_packet_FifoNew(PACKET_LIST_TREE);
};

TEST_F(SendQueue, APutAnswersTheBytesHeldAndTheNewHead) {
    // The answer adds the new entry's head to the data bytes held: 100 + 40 = 140, then 100 + 8 =
    // 108, as the second entry has no data. The size counts data alone and stays 100.
    EXPECT_EQ(qova_packet_FifoPut(queue, sent(1)), 140U);
    uint8_t head[8] = {};
    packet_t* headOnly = qova_packet_Alloc(nullptr, 0, head, sizeof head, 4);
    EXPECT_EQ(headOnly->p_buffer, nullptr);
    EXPECT_EQ(qova_packet_FifoPut(queue, headOnly), 108U);
    EXPECT_EQ(qova_packet_FifoSize(queue), 100U);
}

TEST_F(SendQueue, TheCumulativeAcknowledgementStopsAtWhatWasNeverSent) {
    for (const uint16_t number : {65534, 65535, 0}) qova_packet_FifoPut(queue, sent(number));
    qova_packet_FifoPut(queue, sent(1, STATE_INIT));
    qova_packet_FifoPut(queue, sent(2));

    // Acknowledges what was sent before the given number and uncounts its bytes, but the entries
    // stay in the list until they are moved out. Before 0 come 65534 and 65535, so 200 bytes;
    // before 3 only 0 is new, because the walk stops at 1, which was not sent, and does not reach
    // 2.
    EXPECT_EQ(qova_packet_FifoRemoveAllFramesLessThanPacketNo(queue, 0), 200U);  // across the wrap
    EXPECT_EQ(qova_packet_FifoRemoveAllFramesLessThanPacketNo(queue, 3), 100U);  // 65534 and 65535 not again
    EXPECT_EQ(qova_packet_FifoSize(queue), 200U);
    EXPECT_EQ(qova_packet_FifoSeekByPacketNo(queue, 1), nullptr);  // never sent
    ASSERT_NE(qova_packet_FifoSeekByPacketNo(queue, 2), nullptr);

    packet_t* moved[2] = {};
    // The array has room for two, so two of the three acknowledged entries leave; the third,
    // number 0, comes with the next call. The caller owns what is moved.
    EXPECT_EQ(qova_packet_FifoMoveAckedFrames(queue, moved, 2), 2U);
    EXPECT_EQ(qova_packet_FifoCount(queue), 3U);
    for (packet_t* entry : moved) qova_packet_Release(entry);
    packet_t* rest[4] = {};
    ASSERT_EQ(qova_packet_FifoMoveAckedFrames(queue, rest, 4), 1U);
    EXPECT_EQ(rest[0]->i_frmNo, 0U);
    qova_packet_Release(rest[0]);

    // An acknowledged entry taken out otherwise leaves the bytes of the others counted.
    qova_packet_FifoRemoveAllFramesLessThanPacketNo(queue, 1);
    qova_packet_FifoPut(queue, sent(3));
    EXPECT_EQ(qova_packet_FifoSize(queue), 300U);
    for (const uint16_t number : {1, 2, 3}) {
        packet_t* entry = qova_packet_FifoGet(queue);
        EXPECT_EQ(entry->i_frmNo, number);
        qova_packet_Release(entry);
    }
    EXPECT_EQ(qova_packet_FifoSize(queue), 0U);
}

TEST_F(SendQueue, MovingTheTailKeepsTheListWhole) {
    qova_packet_FifoPut(queue, sent(1));
    qova_packet_FifoPut(queue, sent(2));
    qova_packet_FifoRemoveAllFramesLessThanPacketNo(queue, 3);
    packet_t* moved[2] = {};
    ASSERT_EQ(qova_packet_FifoMoveAckedFrames(queue, moved, 2), 2U);
    for (packet_t* entry : moved) qova_packet_Release(entry);

    // Both entries are gone, the tail among them. Had the queue kept the old tail, these puts
    // would link behind a freed entry.
    qova_packet_FifoPut(queue, sent(4));
    qova_packet_FifoPut(queue, sent(5));
    // Begin and Next hand out entries that stay in the queue, so the lock must cover the whole
    // walk.
    ASSERT_EQ(qova_packet_FifoLock(queue), 0);
    std::vector<uint32_t> walked;
    for (packet_t* entry = qova_packet_FifoBegin(queue); entry != nullptr;
         entry = qova_packet_FifoNext(entry))
        walked.push_back(entry->i_frmNo);
    ASSERT_EQ(qova_packet_FifoUnlock(queue), 0);
    EXPECT_THAT(walked, ElementsAre(4, 5));
}

TEST(PacketFifo, ARemovedFrameAnswersItsBytesAndAnEmptyFifoMinusOne) {
    packet_fifo_t* fifo = qova_packet_FifoNew(PACKET_BINARY_TREE);
    // Three answers are told apart: -1 for an empty FIFO, 0 for a frame that is not held, and else
    // the bytes freed, 30 + 20 = 50.
    EXPECT_EQ(qova_packet_FifoRemoveFrameByFrmNo(fifo, 1), -1);
    qova_packet_FifoPut(fifo, Packets::entry(1, 0, 30));
    qova_packet_FifoPut(fifo, Packets::entry(1, 1, 20));
    EXPECT_EQ(qova_packet_FifoRemoveFrameByFrmNo(fifo, 2), 0);
    EXPECT_EQ(qova_packet_FifoRemoveFrameByFrmNo(fifo, 1), 50);
    qova_packet_FifoPut(fifo, Packets::entry(3, 0, 30));
    EXPECT_EQ(qova_packet_FifoEmpty(fifo), 30U);
    EXPECT_EQ(qova_packet_FifoCount(fifo), 0U);
    EXPECT_EQ(qova_packet_FifoBegin(fifo), nullptr);
    qova_packet_FifoRelease(fifo);
}

// One thread puts, one takes, and one walks under the FIFO's lock, as the send and receive paths and the
// sender thread do; every entry comes out once.
TEST(PacketFifo, ThreadsShareAFifo) {
    constexpr uint32_t kEntries = 20000;
    packet_fifo_t* fifo = qova_packet_FifoNew(PACKET_LIST_TREE);
    std::thread putter([&] {
        for (uint32_t number = 0; number < kEntries; ++number)
            qova_packet_FifoPut(fifo, Packets::entry(number, 0, 1));
    });
    std::thread walker([&] {
        // Without the lock the taking thread could free an entry while this one reads it. With one
        // putter and puts at the end, the numbers can only rise along the list.
        for (int walk = 0; walk < 200; ++walk) {
            qova_packet_FifoLock(fifo);
            uint32_t previous = 0;
            for (packet_t* entry = qova_packet_FifoBegin(fifo); entry != nullptr;
                 entry = qova_packet_FifoNext(entry)) {
                EXPECT_GE(entry->i_frmNo, previous);
                previous = entry->i_frmNo;
            }
            qova_packet_FifoUnlock(fifo);
        }
    });
    uint32_t taken = 0;
    // The expected number moves on only when an entry came; an empty FIFO means the putter is
    // behind, so the thread yields and tries again.
    for (uint32_t expected = 0; expected < kEntries;) {
        packet_t* entry = qova_packet_FifoGet(fifo);
        if (entry == nullptr) {
            std::this_thread::yield();
            continue;
        }
        EXPECT_EQ(entry->i_frmNo, expected++);
        qova_packet_Release(entry);
        ++taken;
    }
    // Both threads must have ended before the FIFO is released, since the walker may still be
    // inside it.
    putter.join();
    walker.join();
    EXPECT_EQ(taken, kEntries);
    EXPECT_EQ(qova_packet_FifoSize(fifo), 0U);
    qova_packet_FifoRelease(fifo);
}

}  // namespace
