// A dialog's utterances as numbered input records, and the cut of a record that is too long.
#include "summaries/input_records.h"

#include <gtest/gtest.h>

#include "support/local_zone.h"

namespace tindrel::summaries {
namespace {

// The default time is 07:30:59.75 UTC on 2025-03-15, shown as 10:30:59 in the zone set below. The
// fraction is cut off; rounding would give 10:31:00.
core::Utterance utterance(core::Source source, std::string text,
                          std::optional<std::string> name = std::nullopt, double started_at = 1742023859.75) {
    core::Utterance value;
    value.source = source;
    value.text = std::move(text);
    value.speaker_display_name = std::move(name);
    value.started_at = started_at;
    return value;
}

TEST(SummaryInputRecords, IdsComeFromThePositionAndBlankLinesKeepTheirNumbers) {
    // POSIX zone strings count westward, so "XYZ-3" is three hours ahead of UTC. Fixing it keeps
    // the expected times independent of the machine's zone.
    const tindrel::testing::LocalZone zone("XYZ-3");
    const auto records = _input_records_for_summary({
        utterance(core::Source::self, "привет"),
        utterance(core::Source::self, " \u00A0\u202F\t"),
        utterance(core::Source::remote, "  да\n\nконечно\u202Fже ", "  Иван   Петров "),
        utterance(core::Source::remote, "ок", ""),
        utterance(core::Source::remote, "угу"),
        utterance(core::Source::self, "я", "Мария"),
    });
    // Six lines go in and five records come out: the second holds only blanks, two of them
    // non-ASCII. The next record is still u000003, so an id leads back to its utterance.
    ASSERT_EQ(records.size(), 5U);
    EXPECT_EQ(records[0], (SummaryInputRecord{"u000001", "2025-03-15 10:30:59", "Я", "привет"}));
    EXPECT_EQ(records[1],
              (SummaryInputRecord{"u000003", "2025-03-15 10:30:59", "Иван Петров", "да конечно же"}));
    EXPECT_EQ(records[2].speaker, "Собеседник");
    EXPECT_EQ(records[3].speaker, "Собеседник");
    EXPECT_EQ(records[4].speaker, "Я");  // the user's own line, whatever its name
    EXPECT_EQ(records[4].utterance_id, "u000006");
    EXPECT_EQ(summary_record_id(42), "u000042");
    // Six digits are a minimum width, not a limit; a longer number is kept whole.
    EXPECT_EQ(summary_record_id(1234567), "u1234567");
}

TEST(SummaryInputRecords, BadBytesAndTimesAreMadeSafe) {
    const tindrel::testing::LocalZone zone("XYZ-3");
    const auto records = _input_records_for_summary({
        utterance(core::Source::remote, "ok\xFF\xFEда", std::string("Ив\xC3"),
                  std::numeric_limits<double>::quiet_NaN()),
    });
    ASSERT_EQ(records.size(), 1U);
    // Each bad byte gets its own replacement character, and so does the cut-off lead byte at the
    // end of the name.
    EXPECT_EQ(records[0].text, "ok\uFFFD\uFFFDда");
    EXPECT_EQ(records[0].speaker, "Ив\uFFFD");
    // A time that is not a number counts as second 0, which is 03:00 in this zone.
    EXPECT_EQ(records[0].timestamp, "1970-01-01 03:00:00");
}

TEST(SummaryInputRecordSplit, CutsNearTheMiddleAtASpaceOrInsideTheWord) {
    // In the first text of 18 characters the middle is 9 and the spaces at 7 and 11 are equally
    // near; the earlier one wins and is dropped. In the third the only space, at 1, is too far
    // from the middle 7, so the word is cut. Lengths count characters, not bytes.
    const struct {
        std::string text;
        std::string left;
        std::optional<std::string> right;
    } cases[] = {
        {"раз два три четыре", "раз два", "три четыре"},
        {"абвгдеж", "абв", "гдеж"},
        {"а бвгдежзиклмн", "а бвгде", "жзиклмн"},
        {"ab", "a", "b"},
        {"я", "я", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const SummaryInputRecord record{"u000007", "2025-03-15 10:30:59", "Иван", c.text};
        const auto [left, right] = _split_summary_input_record(record);
        EXPECT_EQ(left.text, c.left) << c.text;
        // Both halves keep the id, speaker and time of the whole record, so a quote from either
        // half still points at the same utterance.
        EXPECT_EQ(left.utterance_id, "u000007");
        // Text of one character or none has no second half. The ASSERT protects the dereference of
        // the expected right part below.
        ASSERT_EQ(right.has_value(), c.right.has_value()) << c.text;
        if (right) {
            EXPECT_EQ(right->text, *c.right) << c.text;
            EXPECT_EQ(right->utterance_id, "u000007");
            EXPECT_EQ(right->speaker, "Иван");
            EXPECT_EQ(right->timestamp, record.timestamp);
        }
    }
}

}  // namespace
}  // namespace tindrel::summaries
