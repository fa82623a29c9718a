#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "TObject.h"
#include "qova_list.h"
#include "qova_platform.h"
#include "scope.h"
#include "tlist.h"
#include "tmap.h"

namespace {

char a = 'a', b = 'b', c = 'c', d = 'd';

/// The list's letters from head to tail, once the links back and the length are seen to agree.
std::string lettersOf(const tlist_t* list) {
    std::string forward;
    tlistForeach(
        list, [](void* data, void* text) { *static_cast<std::string*>(text) += *static_cast<char*>(data); },
        &forward);
    std::string backward;
    for (const tlistNode_t* node = tlistTail(list); node != nullptr; node = node->prev) {
        backward.insert(0, 1, *static_cast<char*>(node->data));
    }
    EXPECT_EQ(backward, forward);
    EXPECT_EQ(tlistLength(list), forward.size());
    return forward;
}

class LinkedList : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(tlistDestroy(list), 0); }

    tlist_t* list = tlistNew();
};

TEST_F(LinkedList, InsertsOnlyAtZeroOrInFrontOfANode) {
    EXPECT_EQ(tlistInsert(list, &b, 0), 0);
    EXPECT_EQ(tlistAppend(list, &d), 0);
    EXPECT_EQ(tlistPrepend(list, &a), 0);
    EXPECT_EQ(tlistInsert(list, &c, 2), 0);
    for (const int32_t index : {-1, 4, 5}) {
        EXPECT_EQ(tlistInsert(list, &a, index), -TERROR_ELNRNG);
        EXPECT_EQ(tlistAtIndex(list, index), nullptr);
    }
    EXPECT_EQ(lettersOf(list), "abcd");
    EXPECT_EQ(tlistAtIndex(list, 3), &d);
}

TEST_F(LinkedList, RemovesTheFirstMatchAndMendsItsLinks) {
    for (char* letter : {&a, &b, &a, &c}) tlistAppend(list, letter);
    EXPECT_EQ(tlistRemove(list, &d), -TERROR_ENOENT);

    const std::pair<char*, const char*> steps[] = {{&a, "bac"}, {&a, "bc"}, {&c, "b"}, {&b, ""}};
    for (const auto& [letter, rest] : steps) {
        EXPECT_EQ(tlistRemove(list, letter), 0);
        EXPECT_EQ(lettersOf(list), rest);
    }
}

TEST_F(LinkedList, AVisitorMayRemoveItsOwnNode) {
    for (char* letter : {&a, &b, &c}) tlistAppend(list, letter);
    tlistForeach(
        list, [](void* data, void* self) { tlistRemove(static_cast<tlist_t*>(self), data); }, list);
    EXPECT_EQ(lettersOf(list), "");
}

TEST_F(LinkedList, RefusesMissingArguments) {
    for (const terror_t result :
         {tlistAppend(nullptr, &a), tlistPrepend(nullptr, &a), tlistInsert(nullptr, &a, 0),
          tlistRemove(nullptr, &a), tlistRemoveNode(list, nullptr), tlistRemoveall(nullptr),
          tlistForeach(list, nullptr, nullptr), tlistDestroy(nullptr)}) {
        EXPECT_EQ(result, -TERROR_EINVAL);
    }
    EXPECT_EQ(tlistLength(nullptr), 0);
    EXPECT_EQ(tlistFind(nullptr, &a), nullptr);
}

TEST(PointerQueue, KeepsEachProducersOrderWhileItRunsEmptyAndFillsAgain) {
    QovaList* queue = nullptr;
    ASSERT_EQ(QovaListNew(&queue), 0);
    const pelx::Handle<QovaList, QovaListDelete> owner(queue);
    EXPECT_EQ(queue->pushBack(queue, nullptr), -1002);
    queue->pushBack(queue, &a);
    EXPECT_EQ(queue->popFront(queue), &a);
    EXPECT_EQ(queue->popFront(queue), nullptr);

    constexpr size_t kEach = 2000;
    std::vector<char> items[2] = {std::vector<char>(kEach, 0), std::vector<char>(kEach, 1)};
    const auto produce = [&](int producer) {
        for (char& item : items[producer]) queue->pushBack(queue, &item);
    };
    std::thread first(produce, 0);
    std::thread second(produce, 1);
    for (size_t taken[2] = {}; taken[0] + taken[1] < 2 * kEach; std::this_thread::yield()) {
        while (const char* item = static_cast<char*>(queue->popFront(queue))) {
            const int producer = *item;
            EXPECT_EQ(item, &items[producer][taken[producer]++]);
        }
    }
    first.join();
    second.join();

    queue->pushBack(queue, &a);  // for the leak checker: its node goes with the queue
}

TEST(CountedObject, IsDestroyedOnceWhenItsLastReferenceGoes) {
    struct Counted {
        TObject methods = nullptr;
        TObjectAbstract_t tobject;
        int destructions = 0;
    } object;
    object.tobject.destructor = [](void* self) { ++static_cast<Counted*>(self)->destructions; };
    EXPECT_EQ(TObject_incRef(&object), 1);

    const auto borrow = [&object] {
        for (int round = 0; round < 100'000; ++round) {
            TObject_incRef(&object);
            TObject_decRef(&object);
        }
    };
    std::thread other(borrow);
    borrow();
    other.join();
    EXPECT_EQ(object.destructions, 0);

    EXPECT_EQ(TObject_decRef(&object), 0);
    EXPECT_EQ(TObject_decRef(&object), -1);
    EXPECT_EQ(object.destructions, 1);
}

bool sameText(const void* left, const void* right) {
    return std::string_view(static_cast<const char*>(left)) == static_cast<const char*>(right);
}

void* copyUnlessEmpty(const void* key) {
    return sameText(key, "") ? nullptr : qova_platform_strdup(static_cast<const char*>(key));
}

TEST(LinkedMap, ReplacesWithoutFreeingAndFreesWhatItErases) {
    static std::string freed;
    const FreeValue noteFreed = [](void* value) { freed += *static_cast<char*>(value); };
    tmap* map = nullptr;
    EXPECT_EQ(tlistmap_init(&map, sameText, nullptr, nullptr, nullptr), -1002);
    ASSERT_EQ(tlistmap_init(&map, sameText, copyUnlessEmpty, qova_platform_free, noteFreed), 0);

    EXPECT_EQ(map->insert(map, std::string("one").c_str(), &a), 0);
    EXPECT_EQ(map->insert(map, "two", &b), 0);
    EXPECT_EQ(map->insert(map, "three", &c), 0);
    EXPECT_EQ(map->insert(map, "two", &d), 0);
    EXPECT_EQ(map->insert(map, "", &a), -1);
    EXPECT_EQ(map->find(map, "two"), &d);
    EXPECT_EQ(freed, "");

    EXPECT_EQ(map->erase(map, "two"), 0);
    EXPECT_EQ(map->erase(map, "two"), -1);
    EXPECT_EQ(map->find(map, "two"), map->end);
    EXPECT_NE(map->end, nullptr);
    EXPECT_EQ(map->find(map, "one"), &a);

    EXPECT_EQ(tlistmap_deinit(&map), 0);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(freed, "dca");
}

}  // namespace
