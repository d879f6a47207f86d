/*
 * Checks the text for byte counts at the edges of each unit, with "?" for an unknown count.
 */
#include <gtest/gtest.h>

#include "core/byte_format.h"

namespace tindrel::core {
namespace {

// The unit is chosen before rounding: 1048575 is still below the MB threshold, so it shows as
// "1024.0 KB".
TEST(FormatBytes, EachUnitFromItsThresholdOn) {
    const struct {
        std::optional<long long> bytes;
        const char* text;
    } cases[] = {
        {std::nullopt, "?"},     {0, "0 B"},
        {1023, "1023 B"},        {1024, "1.0 KB"},
        {1048575, "1024.0 KB"},  {1048576, "1.0 MB"},
        {1572864, "1.5 MB"},     {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"}, {2497280256, "2.33 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes.value_or(-1);
}

}  // namespace
}  // namespace tindrel::core
