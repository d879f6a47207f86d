/*
 * Checks the scoring of speaker timelines against shares worked out by hand, the pairing of
 * speakers against a search through every pairing, and the reading and writing of RTTM text. The
 * scoring tests write their timelines as start and end, and segments() turns them into the start
 * and duration that the scorer takes. The pairing test fills matrices with random weights and
 * compares totals, since several pairings can be equally good. The RTTM tests cover a round trip,
 * the lines a reader passes over, and the exact message for each kind of malformed line.
 */
#include "diarization_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tindrel::bench {
namespace {

using ::testing::HasSubstr;

// Segments written as {speaker, start, end}.
struct Span {
    // Reference and hypothesis need not share names: the score depends on the best pairing of
    // speakers, so swapped or invented labels cost nothing.
    std::string speaker;
    double start = 0.0;
    // A point in time, not a length.
    double end = 0.0;
};

// All segments go into one recording, "call". The third value is a duration, so {"ben", 10, 20}
// becomes a start of 10 and a duration of 10.
std::vector<SpeakerSegment> segments(const std::vector<Span>& spans) {
    std::vector<SpeakerSegment> result;
    for (const auto& span : spans)
        result.push_back({"call", span.start, span.end - span.start, span.speaker});
    return result;
}

// The expected shares default to zero and are still checked, so a case names only the errors it
// should produce and rules out the others.
struct ScoreCase {
    std::string name;
    std::vector<Span> reference;
    std::vector<Span> hypothesis;
    double collar = 0.0;
    double missed = 0.0;
    double false_alarm = 0.0;
    double confusion = 0.0;
};

TEST(DiarizationError, ScoresEachKindOfErrorAsAShareOfTheReferenceSpeech) {
    const std::vector<Span> two_halves = {{"anna", 0, 10}, {"ben", 10, 20}};
    // Each share is seconds of error over seconds of reference speech, counted per speaker. In the
    // overlap case Anna and Ben speak 10 s each, so 5 s heard as one voice give 5/20 = 0.25. In
    // the pause case the reference is 18 s and 2 s are claimed wrongly. The empty hypothesis is
    // still missed in full with a collar, because the collar shrinks both sides of the fraction.
    const std::vector<ScoreCase> cases = {
        {.name = "perfect hypothesis",
         .reference = two_halves,
         .hypothesis = {{"spk1", 0, 10}, {"spk2", 10, 20}}},
        {.name = "labels swapped", .reference = two_halves, .hypothesis = {{"ben", 0, 10}, {"anna", 10, 20}}},
        {.name = "one speaker for two equal speakers",
         .reference = two_halves,
         .hypothesis = {{"spk1", 0, 20}},
         .confusion = 0.5},
        {.name = "empty hypothesis",
         .reference = two_halves,
         .hypothesis = {},
         .collar = 0.25,
         .missed = 1.0},
        {.name = "two seconds missed",
         .reference = two_halves,
         .hypothesis = {{"spk1", 0, 8}, {"spk2", 10, 20}},
         .missed = 0.1},
        {.name = "speech claimed in a pause",
         .reference = {{"anna", 0, 10}, {"ben", 12, 20}},
         .hypothesis = {{"spk1", 0, 10}, {"spk3", 10, 12}, {"spk2", 12, 20}},
         .false_alarm = 2.0 / 18.0},
        {.name = "a second voice claimed over one speaker",
         .reference = two_halves,
         .hypothesis = {{"spk1", 0, 10}, {"spk2", 8, 20}},
         .false_alarm = 0.1},
        {.name = "overlapping reference speech heard as one voice",
         .reference = {{"anna", 0, 10}, {"ben", 5, 15}},
         .hypothesis = {{"spk1", 0, 10}, {"spk2", 10, 15}},
         .missed = 0.25},
        {.name = "a reference speaker listed twice over the same time counts once",
         .reference = {{"anna", 0, 10}, {"anna", 5, 10}, {"ben", 10, 20}},
         .hypothesis = {{"spk1", 0, 10}, {"spk2", 10, 20}}},
        {.name = "a change heard 0.2 s late without a collar",
         .reference = two_halves,
         .hypothesis = {{"spk1", 0, 10.2}, {"spk2", 10.2, 20}},
         .confusion = 0.01},
        {.name = "a change heard 0.2 s late within the collar",
         .reference = two_halves,
         .hypothesis = {{"spk1", 0, 10.2}, {"spk2", 10.2, 20}},
         .collar = 0.25},
        {.name = "speech that starts 0.2 s early within the collar",
         .reference = {{"anna", 5, 10}},
         .hypothesis = {{"spk1", 4.8, 10}},
         .collar = 0.25},
        // Anna overlaps spk1 for 5 s and spk2 for 4 s; Ben overlaps spk1 for 4 s. Taking the largest
        // overlap first (anna-spk1) leaves 8 s confused; the best mapping (anna-spk2, ben-spk1) 5 s.
        {.name = "the mapping that a greedy choice misses",
         .reference = {{"anna", 0, 9}, {"ben", 9, 13}},
         .hypothesis = {{"spk1", 0, 5}, {"spk2", 5, 9}, {"spk1", 9, 13}},
         .confusion = 5.0 / 13.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = score_diarization(segments(c.reference), segments(c.hypothesis), c.collar);
        // The tolerance is for rounding only: durations such as 20 - 10.2 are not exact in binary.
        EXPECT_NEAR(error.missed(), c.missed, 1e-9);
        EXPECT_NEAR(error.false_alarm(), c.false_alarm, 1e-9);
        EXPECT_NEAR(error.confusion(), c.confusion, 1e-9);
        EXPECT_NEAR(error.error_rate(), c.missed + c.false_alarm + c.confusion, 1e-9);
    }
}

TEST(DiarizationError, TheCollarTakesTimeAroundEveryReferenceBoundaryOutOfTheScore) {
    // Two turns of 10 s with a collar of 0.25 s: 0.25 s go at the outer ends, 0.5 s at the change.
    const auto reference = segments({{"anna", 0, 10}, {"ben", 10, 20}});
    // 20 s less 0.25 + 0.5 + 0.25 leaves 19. At the outer ends only the half of the collar inside
    // the speech takes anything away. The empty hypothesis does not matter, since scored seconds
    // come from the reference.
    EXPECT_NEAR(score_diarization(reference, {}, 0.25).scored_seconds, 19.0, 1e-9);
    EXPECT_NEAR(score_diarization(reference, {}, 0.0).scored_seconds, 20.0, 1e-9);
    // A hypothesis boundary far from every reference boundary is scored in full.
    const auto late = score_diarization(reference, segments({{"spk1", 0, 12}, {"spk2", 12, 20}}), 0.25);
    // spk1 holds on for 2 s into Ben's turn, from 10 to 12 s. The collar after 10 s removes the
    // first 0.25 s of that, and nothing is removed around 12 s.
    EXPECT_NEAR(late.confusion_seconds, 1.75, 1e-9);
}

// A negative entry marks a row without a column and adds nothing; it must be skipped before the
// cast, which would turn it into a huge index.
double total_weight(const std::vector<std::vector<double>>& weights, const std::vector<int>& assignment) {
    double total = 0.0;
    for (std::size_t row = 0; row < assignment.size(); ++row) {
        if (assignment[row] >= 0) total += weights[row][static_cast<std::size_t>(assignment[row])];
    }
    return total;
}

// The best total over every way of giving rows distinct columns.
double exhaustive_best(const std::vector<std::vector<double>>& weights) {
    const std::size_t rows = weights.size();
    const std::size_t columns = weights[0].size();
    // The order is as long as the larger side, so one loop serves both shapes. With 6 rows and 2
    // columns, four rows draw a value of 2 or more and stay without a column; with 2 rows and 6
    // columns, only the first two values are read.
    std::vector<int> order(std::max(rows, columns));
    // next_permutation reaches every order only when it starts from the sorted one.
    std::iota(order.begin(), order.end(), 0);
    // Zero is a sound starting point because the weights are never negative.
    double best = 0.0;
    do {
        double total = 0.0;
        for (std::size_t row = 0; row < rows; ++row) {
            if (static_cast<std::size_t>(order[row]) < columns) total += weights[row][order[row]];
        }
        // Taken inside the do loop, so the sorted order is counted before the first step to
        // another one.
        best = std::max(best, total);
    } while (std::next_permutation(order.begin(), order.end()));
    return best;
}

TEST(DiarizationError, TheAssignmentIsAsGoodAsTryingEveryMapping) {
    // A fixed seed gives the same matrices on each run, so a failing round can be repeated.
    std::mt19937 generator(7);
    std::uniform_real_distribution<double> seconds(0.0, 30.0);
    // About four weights in ten are zero, like speakers who never talk at the same time. This
    // brings in ties and rows with little to choose from.
    std::bernoulli_distribution never_together(0.4);
    // Square, wide and tall shapes. Seven is the largest side, which keeps the search at 7! = 5040
    // orders for each matrix.
    for (const auto& [rows, columns] : std::vector<std::pair<std::size_t, std::size_t>>{
             {1, 1}, {2, 2}, {3, 3}, {5, 5}, {7, 7}, {2, 6}, {6, 2}, {4, 7}, {7, 3}}) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::vector<double>> weights(rows, std::vector<double>(columns));
            for (auto& row : weights) {
                for (auto& weight : row) weight = never_together(generator) ? 0.0 : seconds(generator);
            }
            SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(columns) + " round " +
                         std::to_string(round));
            const auto assignment = best_assignment(weights);
            ASSERT_EQ(assignment.size(), rows);
            std::vector<int> used;
            for (const int column : assignment) {
                if (column < 0) continue;
                // A fatal check, because total_weight would otherwise read past the end of the
                // row.
                ASSERT_LT(static_cast<std::size_t>(column), columns);
                used.push_back(column);
            }
            // adjacent_find sees only neighbours, so equal columns have to be brought together
            // first.
            std::sort(used.begin(), used.end());
            EXPECT_EQ(std::adjacent_find(used.begin(), used.end()), used.end()) << "a column serves two rows";
            // Every row or every column is used, whichever are fewer, even where the only weights
            // left are zero.
            EXPECT_EQ(used.size(), std::min(rows, columns));
            EXPECT_NEAR(total_weight(weights, assignment), exhaustive_best(weights), 1e-9);
        }
    }
    EXPECT_TRUE(best_assignment({}).empty());
    // Rows of different lengths are refused, not padded.
    EXPECT_THROW(best_assignment({{1.0, 2.0}, {3.0}}), std::invalid_argument);
}

TEST(DiarizationError, RttmSpeakerLinesSurviveAWriteAndARead) {
    // The times have no more than three decimals, the precision of the written text, so they can
    // be compared exactly after reading.
    const std::vector<SpeakerSegment> written = {{"call-1", 0.0, 2.5, "anna"},
                                                 {"call-1", 3.125, 10.0, "spk7"}};
    std::stringstream text;
    write_rttm(text, written);
    EXPECT_EQ(text.str(),
              "SPEAKER call-1 1 0.000 2.500 <NA> <NA> anna <NA> <NA>\n"
              "SPEAKER call-1 1 3.125 10.000 <NA> <NA> spk7 <NA> <NA>\n");
    // str() above only copied the text, so the stream is still unread and the reader starts at its
    // first line.
    EXPECT_EQ(parse_rttm(text, "hypothesis"), written);

    // Comments, blank lines and known line types other than SPEAKER are passed over. Fields may be
    // split by tabs or several spaces, and a SPEAKER line may stop after its eighth field, the
    // speaker.
    std::istringstream mixed(
        ";; a comment\n"
        "\n"
        "SPKR-INFO call-1 1 <NA> <NA> <NA> unknown anna <NA>\n"
        "SPEAKER\tcall-1  1   1.5 2 <NA> <NA> anna\n");
    EXPECT_EQ(parse_rttm(mixed, "reference"), (std::vector<SpeakerSegment>{{"call-1", 1.5, 2.0, "anna"}}));
}

TEST(DiarizationError, MalformedRttmLinesAreRefusedWithTheirLineAndFault) {
    // "1.0s" shows that a number must fill its whole field, and "nan" that it must be finite
    // enough to be a time. "SPEAK" is refused where SPKR-INFO was skipped, because only known
    // types are passed over. Control bytes appear as question marks in the message.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SPEAKER call 1 0.5 1.0 <NA> <NA>",
         "ref.rttm line 2: a SPEAKER line needs at least 8 fields, this one has 7"},
        {"SPEAKER call 1 soon 1.0 <NA> <NA> anna",
         "ref.rttm line 2: start \"soon\" is not a number of seconds"},
        {"SPEAKER call 1 1.0 1.0s <NA> <NA> anna",
         "ref.rttm line 2: duration \"1.0s\" is not a number of seconds"},
        {"SPEAKER call 1 nan 1.0 <NA> <NA> anna",
         "ref.rttm line 2: start \"nan\" is not a number of seconds"},
        {"SPEAKER call 1 1.0 -2 <NA> <NA> anna", "ref.rttm line 2: duration -2 is negative"},
        {"SPEAK call 1 1.0 2.0 <NA> <NA> anna", "ref.rttm line 2: \"SPEAK\" is not a type of RTTM line"},
        {std::string("RIFF\x01\x02WAVEfmt ", 14),
         "ref.rttm line 2: \"RIFF??WAVEfmt\" is not a type of RTTM line"},
    };
    for (const auto& [line, message] : cases) {
        SCOPED_TRACE(line);
        std::istringstream text("SPEAKER call 1 0.0 1.0 <NA> <NA> anna <NA> <NA>\n" + line + "\n");
        try {
            parse_rttm(text, "ref.rttm");
            // Reached only if nothing was thrown. ADD_FAILURE records the failure and goes on, so
            // the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const RttmError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
}

}  // namespace
}  // namespace tindrel::bench
