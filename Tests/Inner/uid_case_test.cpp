#include <gtest/gtest.h>

#include "wire/identity.h"

namespace {

// Where plain char is signed a byte above 0x7F is negative, and std::toupper would be undefined for it and
// would follow the locale for the others.
TEST(UidCase, OnlyTheAsciiLettersAreRaisedWhateverTheByte) {
    const struct {
        char from;
        char to;
    } cases[] = {{'a', 'A'},       {'m', 'M'},       {'z', 'Z'},       {'A', 'A'},
                 {'Z', 'Z'},       {'0', '0'},       {'`', '`'},       {'{', '{'},
                 {'\x7F', '\x7F'}, {'\x80', '\x80'}, {'\xE9', '\xE9'}, {'\xFF', '\xFF'}};
    for (const auto& [from, to] : cases) {
        EXPECT_EQ(pelx::upperCase(from), to) << static_cast<int>(static_cast<unsigned char>(from));
    }
}

}  // namespace
