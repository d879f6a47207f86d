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
        ASSERT_EQ(id.size(), 32u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        EXPECT_EQ(id[12], '4') << id;                                     // version
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;  // RFC 4122 variant
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

}  // namespace
}  // namespace tindrel::core
