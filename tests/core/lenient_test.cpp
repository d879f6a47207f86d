#include <gtest/gtest.h>

#include <limits>

#include "core/lenient.h"

namespace tindrel::core {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
constexpr long long LL_MAX = std::numeric_limits<long long>::max();
constexpr long long LL_MIN = std::numeric_limits<long long>::min();

TEST(SettingsLenientTest, IntOrNone) {
    const std::pair<Json, std::optional<long long>> cases[] = {
        {Json(42), 42},
        {Json(-7), -7},
        {Json(0), 0},
        {Json(450.7), 450},
        {Json(-450.7), -450},  // cut toward zero, not floor
        {Json(-0.5), 0},
        {Json("  12 "), 12},
        {Json("+12"), 12},
        {Json("-12"), -12},
        {Json("\u00a012\u2003"), 12},  // Unicode blanks around it
        {Json("12.0"), std::nullopt},
        {Json("1e3"), std::nullopt},
        {Json("0x10"), std::nullopt},
        {Json("wide"), std::nullopt},
        {Json(""), std::nullopt},
        {Json("99999999999999999999"), LL_MAX},  // read, then clamped by the callers
        {Json(" -99999999999999999999 "), LL_MIN},
        {Json("+"), std::nullopt},
        {Json("--5"), std::nullopt},
        {Json("1 000"), std::nullopt},
        {Json(true), 1},
        {Json(false), 0},
        {Json(nullptr), std::nullopt},
        {Json::array({1}), std::nullopt},
        {Json::object({{"a", 1}}), std::nullopt},
        {Json(std::numeric_limits<double>::infinity()), std::nullopt},
        {Json(-std::numeric_limits<double>::infinity()), std::nullopt},
        {Json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
        {Json(1e300), LL_MAX},
        {Json(-1e300), LL_MIN},
        {Json(9223372036854775808.0), LL_MAX},
        {Json(18446744073709551615ull), LL_MAX},
        {Json(LL_MIN), LL_MIN},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(int_or_none(value), expected) << value.dump();
        EXPECT_EQ(int_or_none(OJson(value)), expected) << value.dump();
    }
}

TEST(SettingsLenientTest, BooleansCanCountAsNotConvertible) {
    EXPECT_EQ(int_or_none_no_bool(OJson(true)), std::nullopt);
    EXPECT_EQ(int_or_none_no_bool(OJson(false)), std::nullopt);
    EXPECT_EQ(int_or_none_no_bool(OJson(5.9)), 5);
}

TEST(SettingsLenientTest, SaturateInt) {
    EXPECT_EQ(saturate_int(LL_MAX), std::numeric_limits<int>::max());
    EXPECT_EQ(saturate_int(LL_MIN), std::numeric_limits<int>::min());
    EXPECT_EQ(saturate_int(-3), -3);
}

TEST(SettingsLenientTest, TextOfValues) {
    const std::pair<OJson, std::optional<std::string>> cases[] = {
        {OJson(nullptr), std::nullopt},
        {OJson(false), std::nullopt},
        {OJson(0), std::nullopt},
        {OJson(0.0), std::nullopt},
        {OJson(""), std::nullopt},
        {OJson::array(), std::nullopt},
        {OJson::object(), std::nullopt},
        {OJson("cpu"), "cpu"},
        {OJson(" cpu "), " cpu "},
        {OJson(true), "True"},
        {OJson(12), "12"},
        {OJson(1.5), "1.5"},
        {OJson(1.0), "1.0"},
        {OJson::array({"a"}), "[\"a\"]"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(text_or_none(value), expected) << value.dump();
}

}  // namespace
}  // namespace tindrel::core
