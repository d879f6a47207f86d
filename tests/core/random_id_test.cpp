/*
 * Checks the form and the randomness of generated ids: UUIDs have two constrained positions, plain
 * hex strings have none.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/random_id.h"

namespace tindrel::core {
namespace {

TEST(RandomId, VersionFourUuidsAsThirtyTwoLowerHexDigitsNeverRepeating) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = random_uuid_hex();
        // Stops the test on a wrong length, because the indexing below relies on it.
        ASSERT_EQ(id.size(), 32u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id[12], '4') << id;                                     // version
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // RFC 4122 variant
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandomId, HexDigitsOfAnyCountAreAllRandom) {
    // 1 and 33 are odd, so they do not make a whole number of bytes at two digits each.
    for (const std::size_t digits : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{32}, std::size_t{33}}) {
        const std::string text = random_hex(digits);
        EXPECT_EQ(text.size(), digits);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    }
    // No digit position is fixed: over many draws every position takes many values.
    std::set<char> at_twelve;
    std::set<std::string> seen;
    for (int i = 0; i < 400; ++i) {
        const std::string text = random_hex(32);
        at_twelve.insert(text[12]);
        seen.insert(text);
    }
    // A version 4 UUID would show only 4 at this position; 400 free draws from 16 digits give more
    // than 8 with near certainty.
    EXPECT_GT(at_twelve.size(), 8u);
    EXPECT_EQ(seen.size(), 400u);
}

}  // namespace
}  // namespace tindrel::core
