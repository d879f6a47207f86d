// The pieces of one exported chat line: time, speaker, text and how they join.

#include <gtest/gtest.h>

#include "export_test_support.h"
#include "exports/export_rows.h"

namespace tindrel::exports {
namespace {

using testing::SAMPLE_TIME;

TEST(ExportTimestamp, WritesEachTimeFormatInLocalTime) {
    // POSIX zone strings count westward, so "XYZ-3" lies three hours east of UTC and 12:34:56 UTC
    // reads 15:34:56.
    const testing::LocalZone zone("XYZ-3");
    struct Case {
        double at;
        const char* format;
        const char* text;
    };
    // An unknown format falls back to "iso". Unix times carry up to three decimals with trailing
    // zeros cut, but at least one digit stays after the point: .25 stays .25 and a whole second
    // ends in .0. The value -0.0004 rounds to zero and still keeps its sign.
    const Case cases[] = {
        {SAMPLE_TIME, "iso", "2024-03-05 15:34:56"},
        {SAMPLE_TIME + 0.999, "iso", "2024-03-05 15:34:56"},  // the fraction never rounds up
        {SAMPLE_TIME, "ru", "05.03.2024 15:34"},
        {SAMPLE_TIME, "none", ""},
        {SAMPLE_TIME, "no such format", "2024-03-05 15:34:56"},
        {SAMPLE_TIME, "unix", "1709642096.0"},
        {SAMPLE_TIME + 0.25, "unix", "1709642096.25"},
        {1709642096.12345, "unix", "1709642096.123"},
        // Halves of the exact binary value go to the even neighbour (1709642096.0625 is exact).
        {1709642096.0625, "unix", "1709642096.062"},
        {1709642096.3125, "unix", "1709642096.312"},
        // Printed as ...0005 but held as ...0004999637...: rounds down, where x*1000 rounded up.
        {1709642096.0005, "unix", "1709642096.0"},
        {1709642096.0105, "unix", "1709642096.01"},
        {-0.0004, "unix", "-0.0"},
        {0.0, "unix", "0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_timestamp(c.at, c.format), c.text) << c.format << " " << std::to_string(c.at);
    }
}

TEST(ExportTimestamp, TimesBeyondTheCalendarGiveAText) {
    const testing::LocalZone zone("XYZ-3");
    // 1e300 seconds does not fit a 64-bit integer, and converting such a double is undefined in
    // C++, so the range has to be checked first. 1e14 does fit but lies some three million years
    // ahead. The wording of the result is left open; it just must not throw.
    for (const double at : {1e300, -1e300, 1e14}) {
        EXPECT_NO_THROW(format_timestamp(at, "iso"));
        EXPECT_NO_THROW(format_timestamp(at, "ru"));
    }
    // This large a number appears in exponent form, without the ".0" that ordinary whole seconds
    // get.
    EXPECT_EQ(format_timestamp(1e16, "unix"), "1e+16");
}

// Builds a line in memory, without a store, setting just the fields these tests need. The name is
// optional because an absent name and an empty one are separate cases.
core::Utterance utterance(core::Source source, std::optional<std::string> name, std::string text = "Да") {
    core::Utterance u;
    u.source = source;
    u.started_at = SAMPLE_TIME;
    u.speaker_display_name = std::move(name);
    u.text = std::move(text);
    return u;
}

TEST(ExportSpeaker, NamesEachSourceByMode) {
    using core::Source;
    struct Case {
        Source source;
        std::optional<std::string> name;
        const char* mode;
        const char* text;
    };
    // The user's own lines read "Я" whatever name is stored. A remote line falls back to
    // "Собеседник" when the name is absent or empty, and an unknown mode acts like "name".
    const Case cases[] = {
        {Source::self, "Пётр", "name", "Я"},
        {Source::self, "Пётр", "source", "Я"},
        {Source::self, "Пётр", "name_source", "Я (self)"},
        {Source::self, "Пётр", "none", ""},
        {Source::remote, "Анна", "name", "Анна"},
        {Source::remote, "Анна", "source", "Собеседник"},
        {Source::remote, "Анна", "name_source", "Анна (remote)"},
        {Source::remote, std::nullopt, "name", "Собеседник"},
        {Source::remote, "", "name", "Собеседник"},
        {Source::remote, std::nullopt, "name_source", "Собеседник (remote)"},
        {Source::remote, "Анна", "unknown mode", "Анна"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_speaker(utterance(c.source, c.name), c.mode), c.text) << c.mode;
    }
}

TEST(ExportText, EveryRunOfWhiteSpaceIsOneBlank) {
    // The no-break space U+00A0 and the line separator U+2028 take two and three bytes in UTF-8,
    // so a byte-by-byte test for white space would miss them.
    EXPECT_EQ(normalize_text("  Раз,\tдва\n\nтри\u00a0четыре\u2028пять  "), "Раз, два три четыре пять");
    EXPECT_EQ(normalize_text(" \t\n "), "");
}

TEST(ExportRowLine, JoinsThePartsThatAreThere) {
    settings::ChatExportSettings settings;
    const testing::LocalZone zone("XYZ-3");
    EXPECT_EQ(format_export_row(utterance(core::Source::remote, "Анна", " Привет,\nмир "), settings).line(),
              "2024-03-05 15:34:56 / Анна / Привет, мир");
    // Only blanks: time and speaker alone, no separator at the end.
    EXPECT_EQ(format_export_row(utterance(core::Source::self, std::nullopt, " \n "), settings).line(),
              "2024-03-05 15:34:56 / Я");
    // Parts that are switched off come out empty, and the line leaves out their separators too.
    settings.time_format = "none";
    settings.speaker_mode = "none";
    EXPECT_EQ(format_export_row(utterance(core::Source::self, std::nullopt, "Текст"), settings).line(),
              "Текст");
    // With no part left the line is empty, not a lone separator.
    EXPECT_EQ(format_export_row(utterance(core::Source::self, std::nullopt, ""), settings).line(), "");
    // Ill-formed UTF-8 reads as the replacement character.
    EXPECT_EQ(format_export_row(utterance(core::Source::remote, "\xff", "a\xc3"), settings).text, "a\uFFFD");
}

}  // namespace
}  // namespace tindrel::exports
