/*
 * Checks conversions between doubles, text and integers where they tend to go wrong: halves, the
 * ends of the integer ranges, blanks and negative quotients. Values that do not fit are refused,
 * with an exception or an empty optional, and are not clamped or wrapped. The limits used here are
 * those of a 64-bit long long and a 32-bit int.
 */
#include "core/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace tindrel::core {
namespace {

TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour) {
    // 2.5 lies between 2 and 3 and goes to the even 2, while 3.5 goes to 4. At 1e15 a double can
    // still hold the half exactly, so that row is a true tie.
    const struct {
        double value;
        long long expected;
    } cases[] = {
        {0.5, 0},   {1.5, 2},     {2.5, 2},     {3.5, 4},    {62.5, 62},
        {187.5, 188}, {-0.5, 0},  {-1.5, -2},   {-2.5, -2},  {12.4999, 12},
        {12.5001, 13}, {-0.0, 0}, {1e15 + 0.5, 1000000000000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_half_even(c.value), c.expected) << c.value;
    }
}

TEST(RoundHalfEven, RefusesValuesThatDoNotFit) {
    // 9223372036854775808.0 is 2^63, one more than the largest long long; its negative is exactly
    // the smallest and is accepted below.
    const double bad[] = {1e300, -1e300, 9223372036854775808.0,
                          std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
    for (double value : bad) {
        EXPECT_THROW(round_half_even(value), std::out_of_range) << value;
        EXPECT_FALSE(try_round_half_even(value).has_value()) << value;
    }
    EXPECT_EQ(round_half_even(-9223372036854775808.0), std::numeric_limits<long long>::min());
}

TEST(PlatformNumbers, AreIntsOnlyWhenFiniteAndInRangeWithWholeOrCutValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // whole demands a value without a fraction, truncated cuts toward zero. 2147483647.5 is above
    // the largest int but cuts to it, so only truncated gives a number.
    const struct {
        double value;
        std::optional<int> whole;
        std::optional<int> truncated;
    } cases[] = {
        {44100.0, 44100, 44100},
        {-1.0, -1, -1},
        {2.9, std::nullopt, 2},
        {-2.9, std::nullopt, -2},
        {0.5, std::nullopt, 0},
        {2147483647.0, 2147483647, 2147483647},
        {2147483647.5, std::nullopt, 2147483647},
        {2147483648.0, std::nullopt, std::nullopt},
        {-2147483648.0, -2147483648, -2147483648},
        {-2147483649.0, std::nullopt, std::nullopt},
        {1e300, std::nullopt, std::nullopt},
        {nan, std::nullopt, std::nullopt},
        {inf, std::nullopt, std::nullopt},
        {-inf, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whole_int(c.value), c.whole) << c.value;
        EXPECT_EQ(truncated_int(c.value), c.truncated) << c.value;
    }
}

TEST(ParseWholeNumber, ReadsSignedDigitsWithBlanksAround) {
    // Literals are split after an escape such as \xA0 because a digit that follows would be taken
    // into the escape.
    const struct {
        std::string text;
        long long expected;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"  7 ", 7},
        {"\t-3\n", -3},
        {"+5", 5},
        {"007", 7},
        {"\xC2\xA0" "12\xE3\x80\x80", 12},  // no-break space and ideographic space
        {"\xE2\x80\x83-9\xE2\x80\xA8", -9},  // em space, line separator
        {"9223372036854775807", std::numeric_limits<long long>::max()},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_whole_number(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(ParseWholeNumber, RefusesEverythingElse) {
    // Near misses: a lone sign, two signs, inner blanks, other notations, and one step beyond
    // either limit, which must not wrap round.
    const std::string bad[] = {
        "",      "   ",   "+",     "-",     "many",  "1.5",  "1e3",  "0x10", "1_000",
        "1 2",   "--1",   "+-1",   "12abc", "\xD9\xA3",  // Arabic-Indic digit three
        "9223372036854775808", "-9223372036854775809", "\xE2\x80\x8B" "5",  // zero-width space is no blank
    };
    for (const auto& text : bad) {
        EXPECT_FALSE(parse_whole_number(text).has_value()) << text;
    }
}

TEST(FloorDiv, RoundsTowardNegativeInfinity) {
    EXPECT_EQ(floor_div(7, 2), 3);
    // Plain C++ division cuts -3.5 to -3; the floor is -4.
    EXPECT_EQ(floor_div(-7, 2), -4);
    EXPECT_EQ(floor_div(7, -2), -4);
    EXPECT_EQ(floor_div(-7, -2), 3);
    // About -0.97, which plain division would turn into 0.
    EXPECT_EQ(floor_div(-2144, 2200), -1);
    EXPECT_EQ(floor_div(6, 3), 2);
    EXPECT_THROW(floor_div(1, 0), std::invalid_argument);
}

}  // namespace
}  // namespace tindrel::core
