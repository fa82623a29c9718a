#include "wire/identity.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Identity, RandomIdsMatchOnlyWithinTheirForm) {
    const ClientRandomID id{0x1234, 0};
    EXPECT_TRUE(RandomIDCompare(id, {0x1234, 0}));
    EXPECT_FALSE(RandomIDCompare(id, {0x1234, 1}));
    EXPECT_FALSE(RandomIDCompare(id, {0x11234, 0}));
    EXPECT_FALSE(RandomIDCompare(id, pelx::shortRandomId(0x1234)));
    EXPECT_TRUE(RandomIDCompare(pelx::shortRandomId(0xAAAA1234), pelx::shortRandomId(0xBBBB1234)));
    EXPECT_FALSE(RandomIDCompare(pelx::shortRandomId(0x1234), pelx::shortRandomId(0x1235)));
}

TEST(Identity, ShortRandomIdsAreNeverZeroOrAllOnes) {
    for (int i = 0; i < 1'000'000; ++i) {
        const uint16_t id = GenShortRandomID();
        ASSERT_TRUE(id != 0 && id != UINT16_MAX) << id;
    }
}

TEST(Identity, UidsAndKeysAreLettersOrDigitsOverTheirLengthAndNoFurther) {
    EXPECT_TRUE(IsUIDFormatValid("abcxyzABCXYZ01234569 and more"));
    EXPECT_FALSE(IsUIDFormatValid("abcxyzABCXYZ0123456"));
    EXPECT_FALSE(IsUIDFormatValid(nullptr));
    EXPECT_TRUE(PELXCheckAuthKeyIsValid("Key12345!"));
    for (const char* key :
         {"Key1234", "Key1234/", "Key1234:", "Key1234@", "Key1234[", "Key1234`", "Key1234{", "Key1234\xE9"}) {
        EXPECT_FALSE(PELXCheckAuthKeyIsValid(key)) << key;
    }
}

TEST(Identity, AUidFromTheWireNeedsNoTerminator) {
    const std::vector<char> wire(PELX_UID_LENGTH, 'A');
    EXPECT_TRUE(IsUIDFormatValid(wire.data()));
    EXPECT_EQ(Check_ID_TheSame(wire.data(), "AAAAAAAAAAAAAAAAAAAAB"), 0);
    EXPECT_EQ(Check_ID_TheSame(wire.data(), "AAAAAAAAAAAAAAAAAAAB"), -1);
    EXPECT_EQ(Check_ID_TheSame(wire.data(), "AAAA"), -1);
    EXPECT_EQ(Check_ID_TheSame("AB\0C", "AB\0D"), 0);
}

}  // namespace
