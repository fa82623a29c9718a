/*
 * Pins the behaviour of the JSON wrapper: its result codes, its printed text and who owns a value
 * after each call. Values are built or parsed, changed through the C calls, then printed and
 * compared with exact text. OwnedJson releases the roots, while handles read out of a container
 * are borrowed from it. A successful add or insert passes the value to the container, and a
 * refused one leaves it with the caller.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "owned_json.h"

namespace {

using pelx::OwnedJson;

// Written as numbers, so that a change to a code the callers depend on fails here.
constexpr int32_t kInvalid = -40002;
constexpr int32_t kCopyFailed = -40006;
constexpr int32_t kWrongType = -43001;
constexpr int32_t kAddFailed = -43002;
constexpr int32_t kNotFound = -43003;
constexpr int32_t kOutOfRange = -43004;

// A text that does not parse fails the test with the text in the message.
OwnedJson parse(const char* text) {
    OwnedJson value;
    EXPECT_EQ(pelx::parseJson(text, value), 0) << text;
    return value;
}

// Copies the text, because the pointer belongs to the value and lasts no longer than it does.
std::string print(const OwnedJson& value) {
    return QOVA_Json_Obj_To_String(value.get());
}

TEST(Json, ParsesOnlyObjectsAndArrays) {
    const OwnedJson earlier = parse("{}");
    // Nesting this deep has to be refused as invalid text, not followed until the stack runs out.
    const std::string tooDeep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::pair<const char*, int32_t> refused[] = {{"12", kWrongType},      {R"("text")", kWrongType},
                                                       {"null", kWrongType},    {"", kInvalid},
                                                       {R"({"a":1)", kInvalid}, {tooDeep.c_str(), kInvalid}};
    for (const auto& [text, result] : refused) {
        // Starts from a handle that is not null, so that the reset to null on refusal can be seen.
        // It is borrowed, and losing it here frees nothing.
        QOVAJsonObject* value = earlier.get();
        EXPECT_EQ(QOVA_Json_Obj_Create_From_String(text, &value), result) << text;
        EXPECT_EQ(value, nullptr);
    }

    QOVAJsonObject* value = earlier.get();
    // With no text at all the output stays as it was, unlike the refusals above.
    EXPECT_EQ(QOVA_Json_Obj_Create_From_String(nullptr, &value), kInvalid);
    EXPECT_EQ(value, earlier.get());
    EXPECT_EQ(QOVA_Json_Obj_Release(parse("[]").release()), 0);
}

TEST(Json, BuildsEveryTypeAndPrintsItCompactlyInOrder) {
    const struct {
        const char* key;
        QOVAJsonObject* value;
        int32_t type;
    } members[] = {{"z", QOVA_Json_Obj_New_Bool(256), 1},     {"d", QOVA_Json_Obj_New_Double(1.5), 2},
                   {"i", QOVA_Json_Obj_New_Int(-7), 3},       {"o", QOVA_Json_Obj_New_Empty_Obj(), 4},
                   {"a", QOVA_Json_Obj_New_Empty_Array(), 5}, {"s", QOVA_Json_Obj_New_String("a/b"), 6}};
    const OwnedJson object(QOVA_Json_Obj_New_Empty_Obj());
    const char* key = nullptr;
    for (const auto& member : members) {
        EXPECT_EQ(QOVA_Json_Obj_Get_Type(member.value), member.type);
        EXPECT_EQ(pelx::addMember(object.get(), member.key, OwnedJson(member.value)), 0);
        // The newest member sits at length - 1, which shows that keys keep the order in which they
        // were added.
        EXPECT_EQ(QOVA_Json_Obj_Get_Key_Name(object.get(), QOVA_Json_Obj_Get_length(object.get()) - 1, &key),
                  0);
        EXPECT_STREQ(key, member.key);
    }
    EXPECT_EQ(print(object), R"({"z":true,"d":1.5,"i":-7,"o":{},"a":[],"s":"a\/b"})");
    // Six members have the indices 0 to 5, so 6 is not found and clears the key, while a negative
    // index counts as an invalid argument.
    EXPECT_EQ(QOVA_Json_Obj_Get_Key_Name(object.get(), 6, &key), kNotFound);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(QOVA_Json_Obj_Get_Key_Name(object.get(), -1, &key), kInvalid);
}

TEST(Json, ReadsAMemberOnlyAsItsOwnType) {
    const OwnedJson object = parse(R"({"big":9000000000,"low":-9000000000,"b":true,"d":0.25,"s":"x/y"})");
    int32_t number = 0;
    double real = 0;
    const char* text = nullptr;
    // An integer beyond 32 bits is clamped to the nearest limit, not wrapped: 9000000000 reads as
    // 2147483647.
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_Int(object.get(), "big", &number), 0);
    EXPECT_EQ(number, INT32_MAX);
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_Int(object.get(), "low", &number), 0);
    EXPECT_EQ(number, INT32_MIN);

    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_Bool(object.get(), "b", &number), 0);
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_Double(object.get(), "d", &real), 0);
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_String(object.get(), "s", &text), 0);

    // Numbers are not converted between kinds: 0.25 is no int, and an integer is no double.
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_Int(object.get(), "d", &number), kWrongType);
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_Bool(object.get(), "big", &number), kWrongType);
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_Double(object.get(), "big", &real), kWrongType);
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_String(object.get(), "none", &text), kNotFound);
    // The refused reads left the outputs alone, so these are still the values from the successful
    // ones.
    EXPECT_EQ(number, 1);
    EXPECT_EQ(real, 0.25);
    EXPECT_STREQ(text, "x/y");
}

TEST(Json, NullIsTheAbsentHandle) {
    const OwnedJson object = parse(R"({"n":null})");
    QOVAJsonObject* member = object.get();
    // A member that is null is found, and its handle is a null pointer. The calls below therefore
    // treat it as a missing argument, except for printing, which gives "null".
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj(object.get(), "n", &member), 0);
    EXPECT_EQ(member, nullptr);
    EXPECT_EQ(QOVA_Json_Obj_Get_Type(member), kInvalid);
    EXPECT_EQ(QOVA_Json_Obj_Release(member), kInvalid);
    EXPECT_STREQ(QOVA_Json_Obj_To_String(member), "null");

    const char* text = "";
    // A null member clears the text and counts as invalid, whereas a missing key gives kNotFound
    // and leaves the output alone.
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_String(object.get(), "n", &text), kInvalid);
    EXPECT_EQ(text, nullptr);
    // In an array a null element is reported as not found, unlike a null member of an object.
    EXPECT_EQ(QOVA_Json_Obj_Get_Array_Element(parse("[null]").get(), 0, &member), kNotFound);
    EXPECT_EQ(QOVA_Json_Obj_Obj_Remove(object.get(), "n"), 0);
    EXPECT_EQ(QOVA_Json_Obj_New_String(nullptr), nullptr);
}

TEST(Json, TheCompactAndTheSpacedTextBothLastUntilTheValueChanges) {
    const OwnedJson object = parse(R"({"list":[1,2,3,4,5,6,7,8,9]})");
    const char* compact = QOVA_Json_Obj_To_String(object.get());
    const char* spaced = nullptr;
    const char* again = nullptr;
    ASSERT_EQ(QOVA_Json_Obj_Get_String(object.get(), &spaced), 0);
    ASSERT_EQ(QOVA_Json_Obj_Get_String(object.get(), &again), 0);
    // The compact text is read after two requests for the spaced one, which must not have
    // overwritten or freed it.
    EXPECT_STREQ(compact, R"({"list":[1,2,3,4,5,6,7,8,9]})");
    EXPECT_EQ(print(object), compact);
    EXPECT_STREQ(spaced, R"({ "list": [ 1, 2, 3, 4, 5, 6, 7, 8, 9 ] })");

    // Adding under a key that exists replaces its value. The texts fetched before belong to the
    // old state, so the spaced one is fetched again.
    ASSERT_EQ(QOVA_Json_Obj_Obj_Add(object.get(), "list", QOVA_Json_Obj_New_Int(0)), 0);
    ASSERT_EQ(QOVA_Json_Obj_Get_String(object.get(), &spaced), 0);
    EXPECT_STREQ(spaced, R"({ "list": 0 })");
    // Reading as a string is looser than the other typed reads: the integer 0 comes back as "0".
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj_String(object.get(), "list", &spaced), 0);
    EXPECT_STREQ(spaced, "0");
}

TEST(Json, ACloneIsEqualAndIndependent) {
    const OwnedJson source = parse(R"({"a":[1,2.0],"b":"x"})");
    QOVAJsonObject* made = nullptr;
    ASSERT_EQ(QOVA_Json_Obj_Clone_Obj(source.get(), &made), 0);
    const OwnedJson clone(made);
    // Changing the source after cloning shows that the clone shares nothing with it. The
    // comparison below also ignores the order of keys.
    ASSERT_EQ(QOVA_Json_Obj_Obj_Remove(source.get(), "b"), 0);
    EXPECT_EQ(QOVA_Json_Obj_Obj_Remove(source.get(), "b"), kNotFound);

    int32_t equal = -1;
    EXPECT_EQ(QOVA_Json_Obj_Equal(clone.get(), parse(R"({"b":"x","a":[1,2.0]})").get(), &equal), 0);
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(QOVA_Json_Obj_Equal(clone.get(), source.get(), &equal), 0);
    EXPECT_EQ(equal, 0);
}

TEST(Json, AValueNestedDeeperThanTheParserGoesIsNotCloned) {
    OwnedJson value = parse("[]");
    for (int depth = 0; depth < 40; ++depth) {
        OwnedJson outer = parse("[]");
        // Release hands the inner array to the outer one, which frees it from then on. After 40
        // rounds the value is 41 arrays deep, built by adding because the parser would refuse such
        // a text.
        ASSERT_EQ(QOVA_Json_Obj_Array_Add(outer.get(), value.release()), 0);
        value = std::move(outer);
    }
    // Set to a live handle so that the reset to null on failure can be seen.
    QOVAJsonObject* clone = value.get();
    EXPECT_EQ(QOVA_Json_Obj_Clone_Obj(value.get(), &clone), kCopyFailed);
    EXPECT_EQ(clone, nullptr);
}

TEST(Json, InsertingKeepsEveryElement) {
    // Entry n is the array after 9 goes in at index n. Index 3 equals the length and appends.
    const char* const after[] = {R"([9,"a",null,{}])", R"(["a",9,null,{}])", R"(["a",null,9,{}])",
                                 R"(["a",null,{},9])"};
    for (int32_t index = 0; index < 4; ++index) {
        const OwnedJson array = parse(R"(["a",null,{}])");
        QOVAJsonObject* value = QOVA_Json_Obj_New_Int(9);
        // The same value is offered three times, which works because the two refusals leave it
        // with the caller.
        EXPECT_EQ(QOVA_Json_Obj_Array_Insert(array.get(), 4, value), kOutOfRange);
        EXPECT_EQ(QOVA_Json_Obj_Array_Insert(array.get(), -1, value), kInvalid);
        EXPECT_EQ(QOVA_Json_Obj_Array_Insert(array.get(), index, value), 0);
        EXPECT_EQ(print(array), after[index]);

        QOVAJsonObject* element = nullptr;
        EXPECT_EQ(QOVA_Json_Obj_Get_Array_Element(array.get(), index, &element), 0);
        // The array holds the very handle it was given, not a copy.
        EXPECT_EQ(element, value);
        EXPECT_EQ(QOVA_Json_Obj_Get_Array_Element(array.get(), 4, &element), kNotFound);
    }
}

TEST(Json, DeletesOnlyARangeThatIsThereWhole) {
    const struct {
        int32_t index, count, result;
        const char* after;
    } cases[] = {{0, 2, 0, "[3]"},
                 {1, 2, 0, "[1]"},
                 {1, 0, 0, "[1,2,3]"},
                 {1, 5, kNotFound, "[1,2,3]"},
                 {2, -1, kNotFound, "[1,2,3]"},
                 {3, 0, kOutOfRange, "[1,2,3]"},
                 {-1, 1, kInvalid, "[1,2,3]"}};
    for (const auto& one : cases) {
        const OwnedJson array = parse("[1,2,3]");
        EXPECT_EQ(QOVA_Json_Obj_Array_Delete(array.get(), one.index, one.count), one.result) << one.index;
        EXPECT_EQ(print(array), one.after);
    }
}

TEST(Json, ARefusedCallChangesNothingAndLeavesTheValueWithTheCaller) {
    const OwnedJson object = parse("{}");
    const OwnedJson array = parse("[]");
    // This one value goes through all the refusals and is released at the end. Had one of them
    // taken it over, that release would free it a second time.
    QOVAJsonObject* value = QOVA_Json_Obj_New_Int(1);

    EXPECT_EQ(QOVA_Json_Obj_Obj_Add(array.get(), "k", value), kWrongType);
    EXPECT_EQ(QOVA_Json_Obj_Obj_Remove(array.get(), "k"), kWrongType);
    EXPECT_EQ(QOVA_Json_Obj_Get_length(array.get()), kWrongType);
    EXPECT_EQ(QOVA_Json_Obj_Array_Add(object.get(), value), kWrongType);
    EXPECT_EQ(QOVA_Json_Obj_Array_Insert(object.get(), 0, value), kWrongType);
    EXPECT_EQ(QOVA_Json_Obj_Array_Delete(object.get(), 0, 1), kWrongType);
    EXPECT_EQ(QOVA_Json_Obj_Get_Array_length(object.get()), kWrongType);

    // A missing argument counts before a wrong type.
    EXPECT_EQ(QOVA_Json_Obj_Obj_Add(array.get(), nullptr, value), kInvalid);
    EXPECT_EQ(QOVA_Json_Obj_Array_Add(object.get(), nullptr), kInvalid);
    EXPECT_EQ(QOVA_Json_Obj_Get_Sub_Obj_Int(array.get(), "k", nullptr), kInvalid);

    // A container cannot be added to itself, as it would then own itself.
    EXPECT_EQ(QOVA_Json_Obj_Obj_Add(object.get(), "self", object.get()), kAddFailed);
    EXPECT_EQ(QOVA_Json_Obj_Array_Add(array.get(), array.get()), kAddFailed);
    EXPECT_EQ(QOVA_Json_Obj_Array_Insert(array.get(), 0, array.get()), kAddFailed);

    EXPECT_EQ(QOVA_Json_Obj_Get_length(object.get()), 0);
    EXPECT_EQ(QOVA_Json_Obj_Get_Array_length(array.get()), 0);
    EXPECT_EQ(QOVA_Json_Obj_Release(value), 0);
}

// A container added below itself would make a cycle that no print or release ever leaves.
TEST(Json, NoContainerGoesIntoWhatItHolds) {
    const OwnedJson root = parse(R"({"a":[1,{"b":[]}],"c":{}})");
    // These four handles are borrowed from root and must not be released. They form the chain
    // root, a, inner, b, with c beside a.
    QOVAJsonObject* a = nullptr;
    QOVAJsonObject* c = nullptr;
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj(root.get(), "a", &a), 0);
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj(root.get(), "c", &c), 0);
    QOVAJsonObject* inner = nullptr;
    ASSERT_EQ(QOVA_Json_Obj_Get_Array_Element(a, 1, &inner), 0);
    QOVAJsonObject* b = nullptr;
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj(inner, "b", &b), 0);

    // Tries each way to add a value to the container: one call for an object, adding and inserting
    // for an array.
    const auto refusals = [&](QOVAJsonObject* into, QOVAJsonObject* value) {
        const bool isObject = QOVA_Json_Obj_Get_Type(into) == JSON_TYPE_OBJECT;
        if (isObject) return std::vector{QOVA_Json_Obj_Obj_Add(into, "loop", value)};
        return std::vector{QOVA_Json_Obj_Array_Add(into, value), QOVA_Json_Obj_Array_Insert(into, 0, value)};
    };
    // The first pair would close the loop root, a, inner, b, root, so looking at the direct parent
    // is not enough. The others cover a grandparent, a parent, the container itself, and a root
    // one level up.
    const std::pair<QOVAJsonObject*, QOVAJsonObject*> loops[] = {
        {b, root.get()}, {b, a}, {inner, a}, {inner, inner}, {c, root.get()}};
    for (const auto& [into, value] : loops) {
        for (const int32_t result : refusals(into, value)) EXPECT_EQ(result, kAddFailed);
    }
    const std::string before = R"({"a":[1,{"b":[]}],"c":{}})";
    EXPECT_EQ(print(root), before);

    // A sibling's subtree is no ancestor: that addition stands.
    QOVAJsonObject* copy = nullptr;
    // The array b already belongs to inner, so c gets a clone; adding b itself would give it two
    // owners.
    ASSERT_EQ(QOVA_Json_Obj_Clone_Obj(b, &copy), 0);
    EXPECT_EQ(QOVA_Json_Obj_Obj_Add(c, "b", copy), 0);
    EXPECT_EQ(print(root), R"({"a":[1,{"b":[]}],"c":{"b":[]}})");
}

}  // namespace
