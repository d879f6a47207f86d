#include "core/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "core/numbers.h"

namespace tindrel::core {
namespace {

TEST(StripBlanks, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
    EXPECT_EQ(strip_blanks("  TINY \t"), "TINY");
    EXPECT_EQ(strip_blanks("\xC2\xA0" "a b" "\xE2\x80\x80"), "a b");
    EXPECT_EQ(strip_blanks(" \xC3\xA9 "), "\xC3\xA9");  // a non-blank two-byte letter stays
    EXPECT_EQ(strip_blanks("\xA0"), "\xA0");            // a stray continuation byte is no blank
    EXPECT_EQ(strip_blanks(""), "");
    EXPECT_EQ(strip_blanks(" \x85 "), "\x85");           // a lone byte 0x85 is not U+0085
}

TEST(BlankControlCharacters, MakesEachControlCharacterOneBlankAndKeepsEverythingElse) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"Mic\nArray", "Mic Array"},
        {std::string("a\0b", 3), "a b"},
        {"\x1b[31mred\x7f", " [31mred "},
        {"left\xC2\x85right\xC2\x9F", "left right "},  // C1 controls
        {"caf\xC3\xA9 \xC2\xA0\xC2\xA9", "caf\xC3\xA9 \xC2\xA0\xC2\xA9"},  // letters, no-break space, (c)
        {"\xC2", "\xC2"},                                // a cut sequence stays
        {"\x85", "\x85"},                                // a lone continuation byte is no control
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(blank_control_characters(c.text), c.expected) << c.text;
}

TEST(CollapseBlanks, MakesEveryRunOfWhiteSpaceOneBlankAndTrimsTheEnds) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"  device\n\t failed  to   start \r\n", "device failed to start"},
        {"a\xC2\xA0\xE2\x80\x83" "b\xE3\x80\x80", "a b"},  // NO-BREAK, EM and IDEOGRAPHIC SPACE
        {"\xC3\xA9t\xC3\xA9  \xD0\xBB\xD0\xB5\xD1\x82\xD0\xBE", "\xC3\xA9t\xC3\xA9 \xD0\xBB\xD0\xB5\xD1\x82\xD0\xBE"},
        {"x\xC0\xA0y", "x\xC0\xA0y"},  // an overlong space is no blank
        {" \t\n ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collapse_blanks(c.text), c.expected) << c.text;
    }
}

// Overlong encodings of ASCII blanks are not UTF-8 at all, so they are kept as they are.
TEST(StripBlanks, KeepsOverlongFormsOfBlanks) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},              // space in two bytes
        {"\xC0\x89x", "\xC0\x89x"},                              // tab in two bytes
        {"\xE0\x80\xA0x\xE0\x80\xA0", "\xE0\x80\xA0x\xE0\x80\xA0"},  // space in three bytes
        {"\xE0\x82\x85x", "\xE0\x82\x85x"},                       // U+0085 in three bytes
        {"\xC2\x85x\xC2\xA0", "x"},                               // the real forms still go
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_blanks(c.text), c.expected);
    }
    EXPECT_FALSE(parse_whole_number("\xC0\xA0" "5").has_value());
}

// Ill-formed UTF-8 of each kind: one replacement character per maximal ill-formed subpart, as
// the Unicode standard and the common decoders count it.
TEST(Utf8, RepairAndCountAgreeOnEveryKindOfIllFormedText) {
    struct Case {
        const char* what;
        std::string text;
        std::string repaired;
        std::size_t code_points;
    } cases[] = {
        {"well-formed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 4},
        {"lone continuation bytes", "a\x80\x80" "b", "a\uFFFD\uFFFD" "b", 4},
        {"truncated three-byte form", "\xE2\x82" "x", "\uFFFDx", 2},
        {"truncated four-byte form at the end", "x\xF0\x9F\x98", "x\uFFFD", 2},
        {"overlong two-byte form", "\xC0\xAF", "\uFFFD\uFFFD", 2},
        {"overlong three-byte form", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD", 3},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", 3},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", 4},
        {"invalid lead bytes", "\xFF\xFE", "\uFFFD\uFFFD", 2},
        {"lead followed by ASCII", "\xC3(", "\uFFFD(", 2},
        {"empty", "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(repair_utf8(c.text), c.repaired);
        EXPECT_EQ(code_point_count(c.text), c.code_points);
        EXPECT_EQ(code_point_count(repair_utf8(c.text)), c.code_points);
        EXPECT_EQ(is_valid_utf8(c.text), c.text == c.repaired);
    }
}

TEST(Utf8, LastCodePointsCutsBetweenWholeCharacters) {
    const struct {
        std::string text;
        std::size_t count;
        std::string tail;
    } cases[] = {
        {"abc", 2, "bc"},
        {"abc", 5, "abc"},
        {"abc", 0, ""},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
        {"ab\x80\x80", 2, "\uFFFD\uFFFD"},  // each ill-formed byte is one replacement character
        {"", 4, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(last_code_points(c.text, c.count), c.tail) << c.text << " " << c.count;
}

TEST(TextCase, AsciiLowerTouchesOnlyAsciiLettersWhateverTheLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    // Under a Turkish locale, tolower('I') is not 'i' in some C libraries; ascii_lower must not care.
    std::setlocale(LC_ALL, "tr_TR.UTF-8");
    EXPECT_EQ(ascii_lower("CUDA Int8 \xC3\x89T\xC3\x89 .GGUF"), "cuda int8 \xC3\x89t\xC3\x89 .gguf");
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(TextCase, UnicodeLowerAndCaseFoldFollowTheFullMappings) {
    struct Case {
        std::string text;
        std::string lower;
        std::string folded;
    } cases[] = {
        {"TURBO", "turbo", "turbo"},
        {"\xE2\x84\xAA" "B", "kb", "kb"},                              // KELVIN SIGN
        {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
         "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},        // ПРИВЕТ
        {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "strasse"},           // ß folds to ss only
        {"\xC4\xB0", "i\xCC\x87", "i\xCC\x87"},                        // İ: no Turkish rules
        {"A\xFF", "a\uFFFD", "a\uFFFD"},                               // repaired first
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
        EXPECT_EQ(case_fold(c.text), c.folded) << c.text;
    }
    EXPECT_EQ(case_fold("STRASSE"), case_fold("Stra\xC3\x9F" "e"));
}

TEST(LetterDigitRuns, SplitAtEverythingButLettersAndDigitsOfAnyScript) {
    using Runs = std::vector<std::string>;
    struct Case {
        std::string text;
        Runs runs;
    } cases[] = {
        {"Hello, world!", {"Hello", "world"}},
        {"snake_case 42nd", {"snake", "case", "42nd"}},                       // "_" separates
        {"\xD0\x9F\xD1\x80\xD0\xB8-\xE4\xB8\xAD\xE6\x96\x87", {"\xD0\x9F\xD1\x80\xD0\xB8", "\xE4\xB8\xAD\xE6\x96\x87"}},  // При-中文
        {"\xD9\xA3\xC2\xBD\xE2\x85\xAB", {"\xD9\xA3\xC2\xBD\xE2\x85\xAB"}},  // ٣½Ⅻ: Nd, No, Nl
        {"e\xCC\x81t\xC3\xA9", {"e", "t\xC3\xA9"}},                            // a combining mark separates
        {"\xE2\x80\x9D.,!?\xE2\x80\x99 ", {}},
        {"ab\xFF" "cd", {"ab", "cd"}},                                      // repaired, then split
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(letter_digit_runs(c.text), c.runs) << c.text;
}


TEST(DecodeCodePoint, ReadsOneCodePointAndStepsOverIllFormedParts) {
    const std::string text = "a\xD1\x8F\xE2\x80\xAF\xF0\x9F\x98\x80\xE2\x80" "b";  // a я U+202F 😀, a cut sequence
    const struct {
        std::size_t pos;
        char32_t cp;
        std::size_t length;
    } cases[] = {{0, U'a', 1}, {1, U'\u044F', 2}, {3, U'\u202F', 3}, {6, U'\U0001F600', 4}, {10, 0xFFFD, 2}, {12, U'b', 1}};
    for (const auto& c : cases) {
        std::size_t length = 0;
        EXPECT_EQ(decode_code_point(text, c.pos, length), c.cp) << c.pos;
        EXPECT_EQ(length, c.length) << c.pos;
    }
    EXPECT_TRUE(is_blank_code_point(U'\u202F'));
    EXPECT_TRUE(is_blank_code_point(U'\u00A0'));
    EXPECT_FALSE(is_blank_code_point(U'\u200B'));  // a zero-width space is no white space
}

}  // namespace
}  // namespace tindrel::core
