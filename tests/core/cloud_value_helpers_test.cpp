// The value helpers the cloud code shares with the rest of the program: URL-safe Base64, UUIDs
// (text forms, version 5 and 4), ISO 8601 texts, the first-N-code-points cut, decimal number
// texts, bounded JSON parsing and secure random bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "core/base64url.h"
#include "core/iso_time.h"
#include "core/json_bounded.h"
#include "core/numbers.h"
#include "core/random_id.h"
#include "core/text.h"
#include "core/uuid.h"

namespace tindrel::core {
namespace {

TEST(Base64Url, EncodesUnpaddedAndDecodesOnlyCanonicalText) {
    EXPECT_EQ(base64url_encode(""), "");
    EXPECT_EQ(base64url_encode("f"), "Zg");
    EXPECT_EQ(base64url_encode("fo"), "Zm8");
    EXPECT_EQ(base64url_encode("foo"), "Zm9v");
    // The bytes are 11111011 11111111 11111110, which split into the sextets 62, 63, 63, 62. Those
    // two values are where the URL-safe alphabet differs from the standard one, giving '-' and '_'
    // in place of '+' and '/'.
    EXPECT_EQ(base64url_encode(std::string("\xfb\xff\xfe", 3)), "-__-");
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. The 97 bytes leave one over after 32 groups of three, so they encode to 128 + 2
    // characters.
    for (const std::string& bytes :
         {std::string(), std::string("f"), std::string("\x00\xff\x10", 3), std::string(97, 'x')}) {
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
    }
    // Padding, the other alphabet, white space, a dangling sextet and non-zero spare bits.
    for (const char* bad : {"Zg==", "Zm9v+/", "Zm 9v", "Z", "Zh"})
        EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
    // "Zh" above carries the same byte as "Zg" but sets one of its four spare bits. Here '8' is
    // 111100 and its two spare bits are zero, so the text is canonical.
    EXPECT_EQ(base64url_decode("Zm8"), "fo");
}

TEST(Uuid, ReadsTheUsualFormsAndWritesTheCanonicalOne) {
    const std::string canonical = "0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10";
    for (const char* form :
         {"0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10", "0B8C3C52-7E3F-4C8A-9A51-3D2F9D3C7A10",
          "{0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10}", "0b8c3c527e3f4c8a9a513d2f9d3c7a10",
          "urn:uuid:0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10", "URN:UUID:{0B8C3C527E3F4C8A9A513D2F9D3C7A10}"}) {
        const auto parsed = parse_uuid(form);
        // A failed ASSERT returns from the whole test, so the dereference below never touches an
        // empty optional.
        ASSERT_TRUE(parsed) << form;
        EXPECT_EQ(uuid_text(*parsed), canonical);
    }
    // The fourth text has 36 characters, 32 hex digits and four hyphens, but one hyphen stands at
    // the end: the positions count, not just the totals.
    for (const char* bad :
         {"", "not-a-uuid", "0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a1", "0b8c3c52-7e3f4c8a-9a51-3d2f9d3c7a10-",
          "0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a1g", " 0b8c3c527e3f4c8a9a513d2f9d3c7a10"}) {
        EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
    }
}

TEST(Uuid, NameBasedIdsMatchRfc4122AndRandomOnesCarryVersionFour) {
    // Reference values of RFC 4122 version 5 (computed with an independent implementation).
    EXPECT_EQ(uuid_text(uuid_v5(UUID_NAMESPACE_URL,
                                "tindrel:summary:acct:0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10:abc")),
              "03426d54-9c66-5979-9e4c-9efea999d0f9");
    const UuidBytes session = *parse_uuid("0b8c3c52-7e3f-4c8a-9a51-3d2f9d3c7a10");
    // A version 5 id follows from its namespace and name alone, so fixed texts can be expected.
    // Changing just the final index gives an unrelated id.
    EXPECT_EQ(uuid_text(uuid_v5(session, "tindrel:audio-chunk:0")), "4a1767ea-2898-56f3-a58f-4bcb51140899");
    EXPECT_EQ(uuid_text(uuid_v5(session, "tindrel:audio-chunk:1")), "ca5bde76-93db-5e31-8e0d-7687bffd6f89");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string text = uuid_text(random_uuid_v4());
        // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
        EXPECT_EQ(text[14], '4');
        // Index 19 opens the fourth group. Its top two bits are fixed at 10, which leaves 8, 9, a
        // or b.
        EXPECT_TRUE(std::string("89ab").find(text[19]) != std::string::npos);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(SecureRandom, GivesTheAskedNumberOfBytesThatDiffer) {
    EXPECT_EQ(secure_random_bytes(0).size(), 0u);
    const std::string first = secure_random_bytes(64);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(first, secure_random_bytes(64));
}

TEST(IsoTime, WritesUtcWithMicrosecondsOnlyWhenThereAreAnyRoundedHalfToEven) {
    // Reference texts of the same rounding (modf, then the microseconds rounded half to even).
    const std::pair<double, const char*> cases[] = {
        {0.0, "1970-01-01T00:00:00Z"},
        {1714564800.5, "2024-05-01T12:00:00.500000Z"},
        {1714564800.0, "2024-05-01T12:00:00Z"},
        {1714564800.123456, "2024-05-01T12:00:00.123456Z"},
        {1714564800.9999995, "2024-05-01T12:00:01Z"},
        {-0.5, "1969-12-31T23:59:59.500000Z"},
        {5e-7, "1970-01-01T00:00:00Z"},
        {1.5e-6, "1970-01-01T00:00:00.000002Z"},
        {2.5e-6, "1970-01-01T00:00:00.000002Z"},
        {3.5e-6, "1970-01-01T00:00:00.000004Z"},
        {10.0000025, "1970-01-01T00:00:10.000003Z"},
        {253402300799.0, "9999-12-31T23:59:59Z"},
    };
    // Halves go to the even neighbour: 2.5 microseconds become 2 and 3.5 become 4, while 0.5
    // becomes 0 and the fraction vanishes. At .9999995 the rounding reaches a full million and
    // carries into the next second. 10.0000025 has no exact double and its fraction comes out
    // above the half, hence 3.
    for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_timestamp_text(seconds), text) << seconds;
    for (const double bad : {NAN, INFINITY, -INFINITY}) {
        // Caught by hand because the message is checked too, which EXPECT_THROW cannot do.
        try {
            utc_timestamp_text(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Timestamp must be finite");
        }
    }
    // One second past the last case above: finite, but it would need a five-digit year.
    EXPECT_THROW(utc_timestamp_text(253402300800.0), std::invalid_argument);
}

TEST(IsoTime, ReadsDatesTimesFractionsAndOffsets) {
    const std::pair<const char*, double> with_offset[] = {
        {"2024-05-01T12:00:00+02:00", 1714557600.0},
        {"2024-05-01T10:00:00Z", 1714557600.0},
        {"2024-05-01t10:00:00z", 1714557600.0},
        {"2024-05-01 10:00:00+00:00", 1714557600.0},
        {"20240501T100000Z", 1714557600.0},
        {"2024-05-01T10:00Z", 1714557600.0},
        {"2024-05-01T10Z", 1714557600.0},
        {"2024-05-01T10:00:00.5Z", 1714557600.5},
        {"2024-05-01T10:00:00,25Z", 1714557600.25},
        {"2024-05-01T10:00:00.1234569Z", 1714557600.123456},
        {"2024-05-01T05:30:00-0430", 1714557600.0},
        {"2024-05-01T11:00:00+01", 1714557600.0},
    };
    for (const auto& [text, seconds] : with_offset) {
        const auto parsed = parse_iso_datetime(text);
        ASSERT_TRUE(parsed) << text;
        // Doubles of this size lie about 2.4e-7 apart, hence the tolerance. The offset is
        // subtracted from the written time: 05:30 at -04:30 is 10:00 UTC.
        EXPECT_NEAR(*epoch_seconds(*parsed), seconds, 1e-6) << text;
    }
    const auto naive = parse_iso_datetime("2024-05-01T10:00:00");
    ASSERT_TRUE(naive);
    EXPECT_FALSE(epoch_seconds(*naive).has_value());
    // Without an offset the instant depends on the machine's time zone, so the test checks that
    // there is a value and not which one.
    EXPECT_TRUE(epoch_seconds_or_local(*naive).has_value());
    const auto date_only = parse_iso_datetime("2024-05-01");
    ASSERT_TRUE(date_only);
    EXPECT_EQ(date_only->hour, 0);
    for (const char* bad :
         {"", "2024-05-01T", "2024-04-31T00:00:00Z", "2023-02-29T00:00:00Z", "2024-05-01T24:00:00Z",
          "2024-05-01T10:60:00Z", "2024-05-01T10:00:00+24:00", "2024-05-01T10:00:00.Z", "2024-0501",
          "yesterday", "2024-05-01T10:00:00Z trailing", "2024-05-01X10:00:00Z"}) {
        EXPECT_FALSE(parse_iso_datetime(bad).has_value()) << bad;
    }
}

TEST(FirstCodePoints, CutsWholeCodePointsNeverInsideASequence) {
    EXPECT_EQ(first_code_points("", 3), "");
    EXPECT_EQ(first_code_points("abc", 0), "");
    EXPECT_EQ(first_code_points("abc", 5), "abc");
    EXPECT_EQ(first_code_points("Привет", 3), "При");
    // The limit counts code points, not bytes: the emoji takes four bytes, so two code points are
    // five bytes here.
    EXPECT_EQ(first_code_points("a😀b", 2), "a😀");
    EXPECT_EQ(code_point_count(first_code_points(std::string(600, 'x') + "ы", 500)), 500u);
    // An ill-formed byte counts as the one replacement character it becomes.
    EXPECT_EQ(first_code_points("a\xff"
                                "b",
                                2),
              "a\xef\xbf\xbd");
}

TEST(DecimalNumber, ReadsNumberTextsLikeAFloatConversionAndNothingElse) {
    const std::pair<const char*, double> good[] = {{"30", 30.0},     {" 2.5 ", 2.5}, {"+1e3", 1000.0},
                                                   {"-0.25", -0.25}, {".5", 0.5},    {"300.", 300.0}};
    for (const auto& [text, value] : good) EXPECT_EQ(parse_decimal_number(text), value) << text;
    // NaN compares unequal even to itself, so it cannot join the table above.
    EXPECT_TRUE(std::isnan(*parse_decimal_number("NaN")));
    EXPECT_TRUE(std::isinf(*parse_decimal_number("inf")));
    // C's strtod would read "0x10" as 16 and stop after the 30 of "30s"; here neither text may
    // give a value.
    for (const char* bad : {"", " ", "abc", "1,5", "0x10", "--1", "+-1", "1 2", "1_000", "30s"}) {
        EXPECT_FALSE(parse_decimal_number(bad).has_value()) << bad;
    }
}

TEST(JsonBounded, ParsesStrictJsonUpToTheDepthBound) {
    EXPECT_EQ(*parse_json_bounded(R"({"a":[1,{"b":null}]})"),
              nlohmann::json::parse(R"({"a":[1,{"b":null}]})"));
    // nested(3) is "[[[]]]", so the argument is exactly the depth. The bound is inclusive: 64
    // levels pass and 65 fail.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_json_bounded(nested(64), 64).has_value());
    EXPECT_FALSE(parse_json_bounded(nested(65), 64).has_value());
    EXPECT_FALSE(parse_json_bounded(nested(100000)).has_value());  // neither the stack nor the memory suffers
    // Besides cut-off texts, these cover a complete document followed by more text, a number word
    // JSON lacks, and a string that is not valid UTF-8.
    for (const std::string& bad :
         {std::string(), std::string("{"), std::string(R"({"a":1} x)"), std::string("NaN"),
          std::string("{\"a\":\"\xff\"}"), std::string(R"({"a":)")}) {
        EXPECT_FALSE(parse_json_bounded(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace tindrel::core
