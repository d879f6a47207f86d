// Word attribution: timed words given to the speaker turns of their file, quiet words recovered
// through chains, utterances grouped, and the turn lists that attribution accepts.
#include "recognition/word_attribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "recognition/turn_results.h"
#include "recognition_jobs_fixtures.h"
#include "support/temp_dir.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using core::SpeakerTurn;
using testing::file_turn;
using Turns = std::vector<SpeakerTurn>;

// The conversation clock's reading at second 0 of the file. Expected results are written as ORIGIN
// plus file seconds, so a mix-up of the two clocks shows as an error of 1000.
constexpr double ORIGIN = 1000.0;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Word times go in as file seconds. The recognition time and language are fixed here, and the
// tests that compare whole results expect exactly these values back.
TimedWordTranscript transcript_of(const std::string& path, double duration, std::vector<TimedWordToken> words) {
    return TimedWordTranscript{.audio_path = path,
                               .duration_seconds = duration,
                               .words = std::move(words),
                               .recognized_at = 5000.0,
                               .language = "en",
                               .language_probability = 0.75};
}

// What a result says, in short: text, times on the conversation clock, cluster, context flag.
struct Said {
    std::string text;
    double started_at;
    double ended_at;
    std::optional<std::int64_t> cluster;
    // True by default, so that expected values name it only for words that belong to no turn.
    bool allow_context = true;
    // Compares times exactly, without a tolerance, so expected sums must be written as the code
    // under test computes them.
    bool operator==(const Said&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails, so it
// must stay in the namespace of Said.
void PrintTo(const Said& s, std::ostream* os) {
    *os << "{\"" << s.text << "\" " << s.started_at << "-" << s.ended_at << " cluster "
        << (s.cluster ? std::to_string(*s.cluster) : "-") << (s.allow_context ? "" : " no-context") << "}";
}

std::vector<Said> said(const std::vector<core::TranscriptionResult>& results) {
    std::vector<Said> out;
    for (const auto& r : results) {
        out.push_back({r.text, r.started_at, r.ended_at, r.local_cluster_id, r.allow_context_speaker_assignment});
    }
    return out;
}

// Turns at 0-2 s and 5-7 s of the file, two voices.
Turns two_voices() {
    // The 3 s of silence between the turns leaves room for words that are near neither of them.
    return {file_turn("call.wav", 0.0, 2.0, 1, ORIGIN), file_turn("call.wav", 5.0, 7.0, 2, ORIGIN)};
}

TEST(WordAttribution, AQuietWordChainedToAttributedSpeechJoinsItsTurn) {
    const Turns turns = two_voices();
    // 1.2 s after the first turn and 1.5 s before the second: too far from both.
    EXPECT_EQ(nearest_speaker_turn_index(turns, 3.2, 3.5), std::nullopt);
    // Only 0.1 s after the first turn, within the default reach that the 1.2 s above exceeds.
    EXPECT_EQ(nearest_speaker_turn_index(turns, 2.1, 2.4), 0u);

    // The last member is an index into the turns, not a cluster: index 0 is the turn of cluster 1.
    const std::vector<AttributedTextPiece> pieces = {
        {1.0, 1.5, " hello", 0}, {2.1, 2.4, " there", 0}, {3.2, 3.5, " quiet", std::nullopt}, {5.5, 6.0, " later", 1}};
    const std::vector<AttributedTextPiece> recovered = recover_connected_unattributed_pieces(turns, pieces);
    EXPECT_EQ(recovered[2].turn_index, 0u);  // 0.8 s from " there", and its nearest turn within 3 s
    // A piece that already has a turn passes through unchanged.
    EXPECT_EQ(recovered[3], pieces[3]);

    // The same words through the whole path: attribution by nearness, recovery of " quiet", then
    // grouping. Times move to the conversation clock, and the blank that leads the first word is
    // dropped from the joined text.
    const auto results = attribute_timed_media(
        turns, transcript_of("call.wav", 8.0,
                             {{1.0, 1.5, " hello"}, {2.1, 2.4, " there"}, {3.2, 3.5, " quiet"}, {5.5, 6.0, " later"}}));
    EXPECT_EQ(said(results), (std::vector<Said>{{"hello there quiet", ORIGIN + 1.0, ORIGIN + 3.5, 1},
                                                {"later", ORIGIN + 5.5, ORIGIN + 6.0, 2}}));
}

TEST(WordAttribution, RecoveryWalksChainsOutwardsButNotIntoAnotherSpeakersReach) {
    // Every piece without a turn below lies over 1.0 s from every turn, as attribution leaves it.
    const Turns turns = {file_turn("call.wav", 0.0, 2.0, 1, ORIGIN), file_turn("call.wav", 6.0, 8.0, 2, ORIGIN)};
    // A chain after the first turn, each word within 1.5 s of the one before.
    const std::vector<AttributedTextPiece> chain = {
        {1.5, 1.9, " a", 0}, {3.1, 3.3, " b", std::nullopt}, {4.3, 4.5, " c", std::nullopt}};
    // " b" starts 1.2 s after " a" ends and lies 1.1 s from the first turn, so it is recovered.
    // That makes it a link from which " c" could be reached in turn.
    const auto recovered = recover_connected_unattributed_pieces(turns, chain);
    EXPECT_EQ(recovered[1].turn_index, 0u);
    // " c" is chained to " b" but nearer the second turn (1.5 s) than the first (2.3 s).
    EXPECT_EQ(recovered[2].turn_index, std::nullopt);

    // Backward: quiet words before attributed speech take its turn, from the nearest outwards.
    const Turns late = {file_turn("call.wav", 10.0, 12.0, 4, ORIGIN)};
    // " y" must be settled before " x": the gap from " x" to " z" is 2.5 s, but to " y" only 0.75
    // s. The times are multiples of a quarter second, which doubles hold exactly, so the test of
    // the 1.5 s limit does not hang on rounding.
    const auto walked = recover_connected_unattributed_pieces(
        late, {{7.5, 7.75, " x", std::nullopt}, {8.5, 8.75, " y", std::nullopt}, {10.25, 10.5, " z", 0}});
    EXPECT_EQ(walked[1].turn_index, 0u);  // exactly 1.5 s before " z"
    EXPECT_EQ(walked[0].turn_index, 0u);  // 2.25 s from the turn: only through " y"

    // A gap above 1.5 s breaks the chain; an overlap is a negative gap and passes.
    EXPECT_EQ(recover_connected_unattributed_pieces(late, {{7.0, 7.2, " far", std::nullopt}, {8.8, 9.0, " w", 0}})[0]
                  .turn_index,
              std::nullopt);
    // " o" ends at 8.25 and " w" starts at 8.0, a gap of -0.25 s. " o" still lies 1.75 s from the
    // turn, so it gets its turn through the chain and not by its own nearness.
    EXPECT_EQ(recover_connected_unattributed_pieces(late, {{7.0, 8.25, " o", std::nullopt}, {8.0, 10.5, " w", 0}})[0]
                  .turn_index,
              0u);
    EXPECT_TRUE(recover_connected_unattributed_pieces(late, {}).empty());
}

// Order of the rules: overlap first, then distance, then place in the list. Distance matters only
// where nothing overlaps, and the allowed gap is inclusive.
TEST(WordAttribution, TheNearestTurnHasTheLargestOverlapThenTheSmallestDistanceThenTheFirstPlace) {
    struct Case {
        const char* name;
        Turns turns;
        double start;
        double end;
        double max_gap;
        // The expected index into the turns, or nothing when no turn is within max_gap.
        std::optional<std::size_t> turn;
    };
    const auto at = [](double s, double e) { return file_turn("call.wav", s, e, std::nullopt, ORIGIN); };
    // Both file times are removed, and the search is expected to read them as 0, which puts the
    // turn 0.5 s before the word of its case.
    SpeakerTurn without_times = at(0, 0);
    without_times.audio_start_seconds.reset();
    without_times.audio_end_seconds.reset();
    // In the first case the word shares 0.2 s with the first turn and 0.4 s with the second, so
    // index 1 wins. From 2.5 to 2.6 nothing overlaps, and 0.4 s to the second turn beats 0.5 s to
    // the first. A turn from 4 to 0 is taken as the single point 4: a word ending at 2.5 is 1.5 s
    // away and gets nothing, one ending at 3.5 is 0.5 s away and does.
    const std::vector<Case> cases = {
        {"larger overlap wins over the earlier turn", {at(0, 2), at(2.2, 4)}, 1.8, 2.6, 1.0, 1u},
        {"equal overlaps go to the earlier turn", {at(0, 2), at(2, 4)}, 1.75, 2.25, 1.0, 0u},
        {"no overlap: the nearer turn", {at(0, 2), at(3, 5)}, 2.5, 2.6, 1.0, 1u},
        {"equal distances: the earlier turn", {at(0, 2), at(3, 5)}, 2.25, 2.75, 1.0, 0u},
        {"touching counts, even without any gap", {at(0, 2)}, 2.0, 2.3, 0.0, 0u},
        {"exactly the gap away", {at(0, 2)}, 3.0, 3.2, 1.0, 0u},
        {"beyond the gap", {at(0, 2)}, 3.01, 3.2, 1.0, std::nullopt},
        {"beyond the gap before the turn", {at(5, 7)}, 3.0, 3.9, 1.0, std::nullopt},
        {"the recovery limit reaches further", {at(0, 2)}, 4.5, 4.6, 3.0, 0u},
        {"no turns", {}, 1.0, 2.0, 1.0, std::nullopt},
        {"a turn without times stands at 0", {without_times}, 0.5, 0.6, 1.0, 0u},
        {"a zero end is the start", {at(4, 0)}, 2.0, 2.5, 1.0, std::nullopt},
        {"a zero end is the start, near", {at(4, 0)}, 3.2, 3.5, 1.0, 0u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nearest_speaker_turn_index(c.turns, c.start, c.end, c.max_gap), c.turn) << c.name;
    }
}

TEST(WordAttribution, UtterancesEndAtSilencesOver1_5SecondsAndAt30Seconds) {
    // A single turn covers the whole file, so any split below comes from silence or length and not
    // from a change of turn.
    const Turns one_voice = {file_turn("call.wav", 0.0, 40.0, 3, ORIGIN)};
    const auto run = [&](std::vector<TimedWordToken> words) {
        return said(attribute_timed_media(one_voice, transcript_of("call.wav", 40.0, std::move(words))));
    };
    // The silence is exactly 1.5 s, which still joins; the next case has 1.6 s and splits.
    EXPECT_EQ(run({{0.0, 0.5, " one"}, {2.0, 2.5, " two"}}), (std::vector<Said>{{"one two", ORIGIN, ORIGIN + 2.5, 3}}));
    EXPECT_EQ(run({{0.0, 0.5, " one"}, {2.1, 2.5, " two"}}),
              (std::vector<Said>{{"one", ORIGIN, ORIGIN + 0.5, 3}, {"two", ORIGIN + 2.1, ORIGIN + 2.5, 3}}));

    std::vector<TimedWordToken> long_run;
    // Makes 36 words with half a second of silence between neighbours, too little to split on, so
    // that only the length limit can end an utterance.
    for (int second = 0; second <= 35; ++second) long_run.push_back({second + 0.0, second + 0.5, " w"});
    const std::vector<Said> split = run(long_run);
    // Stops the test here if the count is wrong, since split[1] is read below.
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split[0].started_at, ORIGIN);
    EXPECT_EQ(split[0].ended_at, ORIGIN + 29.5);  // the next word would end 30.5 s after the first began
    // The word that would have broken the limit opens the next utterance, so no word is lost or
    // said twice.
    EXPECT_EQ(split[1].started_at, ORIGIN + 30.0);
    EXPECT_EQ(split[1].ended_at, ORIGIN + 35.5);
}

TEST(WordAttribution, NeighbouringTurnsJoinByClusterAndOnlyByCluster) {
    // The words lie on either side of the turn boundary at 2.0 s and only 0.2 s apart, so silence
    // cannot be what separates them.
    const std::vector<TimedWordToken> words = {{1.5, 1.9, " first"}, {2.1, 2.5, " second"}};
    const Turns same_cluster = {file_turn("call.wav", 0.0, 2.0, 5, ORIGIN), file_turn("call.wav", 2.0, 4.0, 5, ORIGIN)};
    EXPECT_EQ(said(attribute_timed_media(same_cluster, transcript_of("call.wav", 4.0, words))),
              (std::vector<Said>{{"first second", ORIGIN + 1.5, ORIGIN + 2.5, 5}}));

    // Two missing clusters do not count as the same voice: without a cluster, words of different
    // turns stay apart.
    const Turns no_clusters = {file_turn("call.wav", 0.0, 2.0, std::nullopt, ORIGIN),
                               file_turn("call.wav", 2.0, 4.0, std::nullopt, ORIGIN)};
    EXPECT_EQ(said(attribute_timed_media(no_clusters, transcript_of("call.wav", 4.0, words))),
              (std::vector<Said>{{"first", ORIGIN + 1.5, ORIGIN + 1.9, std::nullopt},
                                 {"second", ORIGIN + 2.1, ORIGIN + 2.5, std::nullopt}}));

    const Turns two_clusters = {file_turn("call.wav", 0.0, 2.0, 5, ORIGIN), file_turn("call.wav", 2.0, 4.0, 6, ORIGIN)};
    EXPECT_EQ(said(attribute_timed_media(two_clusters, transcript_of("call.wav", 4.0, words))).size(), 2u);
}

TEST(WordAttribution, WordsOfNoTurnCarryNoVoiceButTheFirstTurnsSourceAndDevice) {
    SpeakerTurn first = file_turn("call.wav", 0.0, 1.0, 1, ORIGIN);
    // Source and device are set on the first turn so that the result can be seen to take them from
    // there.
    first.source = core::Source::self;
    first.device_name = "mic";
    const Turns turns = {first, file_turn("call.wav", 20.0, 21.0, 2, ORIGIN)};
    // The words begin 9 s after the first turn and end 9.1 s before the second, beyond even the 3
    // s reach of recovery. They are 0.1 s apart and share having no turn, so they form one
    // utterance.
    const auto results =
        attribute_timed_media(turns, transcript_of("call.wav", 30.0, {{10.0, 10.4, " lost"}, {10.5, 10.9, " words"}}));
    ASSERT_EQ(results.size(), 1u);
    // Compared as a whole result, with cluster and voiceprint left at their defaults: source and
    // device are borrowed from the first turn, but nothing that identifies a voice is.
    EXPECT_EQ(results[0], (core::TranscriptionResult{.source = core::Source::self,
                                                     .started_at = ORIGIN + 10.0,
                                                     .ended_at = ORIGIN + 10.9,
                                                     .recognized_at = 5000.0,
                                                     .language = "en",
                                                     .language_probability = 0.75,
                                                     .text = "lost words",
                                                     .device_name = "mic",
                                                     .allow_context_speaker_assignment = false}));
}

TEST(WordAttribution, TheChosenTurnPrefersConfidenceThenWindowsThenSpeechThenLength) {
    // Three adjacent turns of one cluster, one word each: all in one utterance.
    const auto voice = [](double start, double end, double id) {
        SpeakerTurn turn = file_turn("call.wav", start, end, 9, ORIGIN);
        // The voiceprint holds just the id, which lets a result reveal the turn it was taken from.
        turn.speaker_voiceprint = core::Voiceprint{id};
        turn.voiceprint_window_count = 1;
        turn.speech_duration = 0.5;
        return turn;
    };
    // Each word falls inside one turn, the gaps are 0.8 s and the cluster is shared, so all three
    // turns compete for one result. An empty result gives -1.0, which matches no id.
    const auto chosen = [&](const Turns& turns) {
        const auto results = attribute_timed_media(
            turns, transcript_of("call.wav", 10.0, {{0.2, 0.4, " a"}, {1.2, 1.4, " b"}, {2.2, 2.4, " c"}}));
        EXPECT_EQ(results.size(), 1u);
        return results.empty() ? -1.0 : results[0].speaker_voiceprint.value().at(0);
    };
    // The steps below change this same list one after another, so each comparison depends on the
    // values left by the earlier ones.
    Turns turns = {voice(0, 1, 1), voice(1, 2, 2), voice(2, 3, 3)};
    EXPECT_EQ(chosen(turns), 1.0);  // all equal: the first listed

    turns[0].voiceprint_window_count = 9;
    turns[2].is_confident_voiceprint = true;
    EXPECT_EQ(chosen(turns), 3.0);  // confidence over more windows

    // With confidence gone, the first two turns tie at 9 windows and 0.2 s of speech beats 0.1 s.
    // The third turn has the most speech, 0.5 s, but loses earlier on its single window.
    turns[2].is_confident_voiceprint = false;
    turns[1].voiceprint_window_count = 9;
    turns[1].speech_duration = 0.1;
    turns[0].speech_duration = 0.2;
    EXPECT_EQ(chosen(turns), 1.0);  // equal windows: more speech

    turns[0].speech_duration = 0.1;
    // Only the conversation clock end moves, giving 1.5 s against 1.0 s. The file times stay, so
    // the words are still attributed to the same turns.
    turns[1].ended_at += 0.5;  // longer on the conversation clock
    EXPECT_EQ(chosen(turns), 2.0);

    // A single word inside the second turn leaves no choice, which makes it plain whose quality
    // must be carried over.
    const auto results = attribute_timed_media(turns, transcript_of("call.wav", 10.0, {{1.2, 1.4, " b"}}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].voiceprint_quality, voiceprint_quality(turns[1]));
    // Words that have a turn keep this permission, unlike the words of no turn above. Attribution
    // itself names no speaker.
    EXPECT_TRUE(results[0].allow_context_speaker_assignment);
    EXPECT_EQ(results[0].assigned_speaker_id, std::nullopt);
}

TEST(WordAttribution, TheContextRefusesTurnListsInItsOrderOfChecks) {
    const auto turn = [](const std::string& path, double s, double e) { return file_turn(path, s, e, 1, ORIGIN); };
    SpeakerTurn unreferenced = turn("call.wav", 0, 1);
    unreferenced.audio_end_seconds.reset();
    struct Case {
        const char* name;
        Turns turns;
        std::optional<double> duration;
        // The expected message, or "<no error>" where the call must return without throwing.
        std::string error;
    };
    const std::string references = "Every attributed media turn must reference its audio range.";
    const std::string one_file = "Attributed media turns must reference one audio file.";
    const std::string range = "Attributed media turn has an invalid audio range.";
    const std::string duration = "Attributed media duration must be finite and non-negative.";
    const std::string beyond = "Attributed media turns extend beyond the media duration.";
    // Some lists break two rules at once, and the expected message shows which check comes first:
    // missing references, then differing paths, then ranges. Paths are compared as text here, so
    // "./call.wav" and "call.wav" count as two files. A turn may overrun the duration by 0.05 ms,
    // less than one 16 kHz sample of 0.0625 ms, but not by 0.1 s.
    const std::vector<Case> cases = {
        {"a turn without its end", {turn("call.wav", 0, 1), unreferenced}, 5.0, references},
        {"references before paths", {turn("other.wav", 0, 1), unreferenced}, 5.0, references},
        {"paths as written", {turn("call.wav", 0, 1), turn("./call.wav", 1, 2)}, 5.0, one_file},
        {"paths before ranges", {turn("call.wav", 2, 1), turn("other.wav", 1, 2)}, 5.0, one_file},
        {"start after end", {turn("call.wav", 2, 1)}, 5.0, range},
        {"negative start", {turn("call.wav", -0.5, 1)}, 5.0, range},
        {"start not a number", {turn("call.wav", NaN, 1)}, 5.0, range},
        {"infinite end", {turn("call.wav", 0, INF)}, 5.0, range},
        {"duration not a number", {turn("call.wav", 0, 1)}, NaN, duration},
        {"negative duration", {turn("call.wav", 0, 1)}, -1.0, duration},
        {"infinite duration", {turn("call.wav", 0, 1)}, INF, duration},
        {"a turn past the end", {turn("call.wav", 0, 10)}, 9.9, beyond},
        {"within a sample of the end", {turn("call.wav", 0, 10)}, 9.99995, "<no error>"},
        {"no duration: the last end", {turn("call.wav", 0, 10)}, std::nullopt, "<no error>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(testing::error_text<std::invalid_argument>([&] { attributed_media_context(c.turns, c.duration); }), c.error) << c.name;
    }
    // Without a given duration the latest end stands in for it, here 12.0. The two turns overlap
    // from 3 to 10, which is accepted.
    EXPECT_EQ(attributed_media_context({turn("call.wav", 0, 10), turn("call.wav", 3, 12)}, std::nullopt).duration_seconds,
              12.0);
}

TEST(WordAttribution, TurnOriginsMayDifferByOneSampleAtMost) {
    const auto shifted = [](double shift, int rate) {
        // The file times stay at 3 to 4 while the conversation clock moves, so the shift lands
        // entirely in the origin, the clock time less the file time.
        SpeakerTurn turn = file_turn("call.wav", 3.0, 4.0, 1, ORIGIN + shift);
        turn.sample_rate = rate;
        return turn;
    };
    const std::string refused = "Attributed media turns have inconsistent timeline origins.";
    struct Case {
        double shift;
        int rate;
        std::string error;
    };
    // At 16 kHz a sample is shorter than the 0.1 ms floor; at 8 kHz it is 0.125 ms.
    for (const Case& c : std::vector<Case>{{0.00009, 16000, "<no error>"},
                                           {0.00012, 16000, refused},
                                           {-0.00012, 16000, refused},
                                           {0.00012, 8000, "<no error>"},
                                           {0.00013, 8000, refused}}) {
        // The first turn stays at 16 kHz, so the 0.12 ms accepted beside an 8 kHz turn shows that
        // the longer sample sets the tolerance, in either direction of shift.
        const Turns turns = {shifted(0.0, 16000), shifted(c.shift, c.rate)};
        EXPECT_EQ(testing::error_text<std::invalid_argument>([&] { attributed_media_context(turns, 10.0); }), c.error)
            << c.shift << " s at " << c.rate << " Hz";
    }
    const AttributedMediaContext context = attributed_media_context({shifted(0.0, 16000), shifted(0.00008, 16000)}, 10.0);
    // The origin lies halfway between the two turns' own. The tolerance of 1e-9 is far smaller
    // than the 0.00004 s to either, so taking one turn's origin would fail.
    EXPECT_NEAR(context.timeline_origin, ORIGIN + 0.00004, 1e-9);
    EXPECT_EQ(context.audio_path, "call.wav");
}

TEST(WordAttribution, ShouldUseTheWholeFileUpTo300SecondsAndChunksBeyond) {
    const Turns turns = {file_turn("call.wav", 0, 1)};
    SpeakerTurn unreferenced = turns[0];
    // One turn without a path is enough to rule out both ways, whatever the duration.
    unreferenced.audio_path.reset();
    struct Case {
        Turns turns;
        std::optional<double> duration;
        bool media;
        bool chunks;
    };
    // Exactly 300 s still goes as a whole file. A zero, negative, infinite, NaN or missing
    // duration selects neither way. The turn ends at 1 s and yet 0.001 s is accepted, so these two
    // functions do not compare turns with the duration; the context does that.
    const std::vector<Case> cases = {
        {turns, 0.0, false, false},      {turns, 0.001, true, false}, {turns, 300.0, true, false},
        {turns, 300.001, false, true},   {turns, 7200.0, false, true}, {turns, INF, false, false},
        {turns, NaN, false, false},      {turns, std::nullopt, false, false}, {turns, -5.0, false, false},
        {{}, 100.0, false, false},       {{}, 400.0, false, false},
        {{turns[0], unreferenced}, 100.0, false, false}, {{turns[0], unreferenced}, 400.0, false, false},
    };
    for (const Case& c : cases) {
        const std::string name = (c.duration ? std::to_string(*c.duration) : "none") + " s, " +
                                 std::to_string(c.turns.size()) + " turns";
        EXPECT_EQ(should_use_attributed_media(c.turns, c.duration), c.media) << name;
        EXPECT_EQ(should_use_attributed_chunks(c.turns, c.duration), c.chunks) << name;
    }
}

TEST(WordAttribution, TheTranscriptMustNameTheTurnsFileInAnyWrittenForm) {
    // Real files are needed, because a link and a ".." can be matched to the file only by
    // resolving them on disk.
    tindrel::testing::TempDir dir;
    fs::create_directory(dir / "sub");
    const fs::path file = dir / "call.wav";
    std::ofstream(file) << "audio";
    std::ofstream(dir / "other.wav") << "audio";
    fs::create_symlink(file, dir / "link.wav");
    const Turns turns = {file_turn(file.string(), 0.0, 2.0)};
    const std::vector<TimedWordToken> words = {{0.5, 0.9, " hi"}};
    // The path through "sub" resolves only because that folder was created above.
    for (const fs::path& same : {dir / "link.wav", dir / "sub" / ".." / "call.wav"}) {
        EXPECT_EQ(attribute_timed_media(turns, transcript_of(same.string(), 2.0, words)).size(), 1u) << same;
    }
    // Both files hold the same bytes, so the refusal rests on which file is named and not on its
    // content.
    EXPECT_EQ(testing::error_text<std::invalid_argument>([&] {
                  attribute_timed_media(turns, transcript_of((dir / "other.wav").string(), 2.0, words));
              }),
              "Speaker turns and timed-word transcript reference different audio files.");
}

TEST(WordAttribution, TheTranscriptIsCheckedFirstAndEmptyInputsGiveNothing) {
    TimedWordTranscript future = transcript_of("call.wav", 2.0, {});
    // There are no turns either, so the throw shows that the schema version is checked before
    // empty input returns early.
    future.schema_version = 2;
    EXPECT_THROW(attribute_timed_media({}, future), std::invalid_argument);
    EXPECT_TRUE(attribute_timed_media({}, transcript_of("call.wav", 2.0, {{0.1, 0.2, " hi"}})).empty());
    EXPECT_TRUE(attribute_timed_media({file_turn("call.wav", 0, 2)}, transcript_of("call.wav", 2.0, {})).empty());
    // The turns are checked against the transcript's duration.
    EXPECT_EQ(testing::error_text<std::invalid_argument>([] {
                  // The transcript has no words, yet the turn ending at 3 s is refused against 2
                  // s: the turns are checked before the empty result is returned.
                  attribute_timed_media({file_turn("call.wav", 0, 3)}, transcript_of("call.wav", 2.0, {}));
              }),
              "Attributed media turns extend beyond the media duration.");
}

TEST(WordAttribution, LiveTurnsAreReferencedToTheBatchWavWithinTheBatch) {
    // The batch runs from 100 to 102 on the clock, so a file time is the clock time less 100.
    const core::AudioBatch batch{.source = core::Source::remote,
                                 .started_at = 100.0,
                                 .ended_at = 102.0,
                                 .sample_rate = 16000,
                                 .pcm_bytes = testing::constant_pcm(2.0, 16000)};
    const auto live = [](double s, double e) {
        SpeakerTurn turn = testing::remote_turn(s, e, 1);
        // Marker bytes, by which the test later sees that a turn keeps its own audio.
        turn.pcm_bytes = {1, 2};
        return turn;
    };
    // 0.25 s before the batch, past its end, and wholly after it.
    const auto [turns, duration] =
        reference_live_batch_turns(batch, {live(99.75, 100.5), live(101.0, 102.5), live(103.0, 104.0)}, "/tmp/b.wav");
    EXPECT_EQ(duration, 2.0);
    // No turn is dropped, not even the one after the batch, so results can be matched to the input
    // by place.
    ASSERT_EQ(turns.size(), 3u);
    struct Stretch {
        double started_at, ended_at, audio_start, audio_end;
        bool operator==(const Stretch&) const = default;
    };
    std::vector<Stretch> stretches;
    for (const SpeakerTurn& turn : turns) {
        EXPECT_EQ(turn.audio_path, "/tmp/b.wav");
        stretches.push_back({turn.started_at, turn.ended_at, *turn.audio_start_seconds, *turn.audio_end_seconds});
    }
    // Both ends are clamped to the batch before they become file times: 99.75 becomes 100.0 and
    // file second 0.0, and 102.5 becomes 102.0. The turn from 103 to 104 shrinks to zero length at
    // the end.
    EXPECT_EQ(stretches, (std::vector<Stretch>{{100.0, 100.5, 0.0, 0.5},
                                                {101.0, 102.0, 1.0, 2.0},
                                                {102.0, 102.0, 2.0, 2.0}}));
    EXPECT_EQ(turns[0].pcm_bytes, live(0, 1).pcm_bytes);  // everything else is the turn's own

    SpeakerTurn self = live(100.0, 101.0);
    self.source = core::Source::self;
    SpeakerTurn other_rate = live(100.0, 101.0);
    other_rate.sample_rate = 8000;
    // A rate of 0 also differs from the turn's rate, so the message expected for this batch shows
    // that its own rate is checked first.
    core::AudioBatch rateless = batch;
    rateless.sample_rate = 0;
    // One extra byte leaves half a 16-bit sample at the end.
    core::AudioBatch odd = batch;
    odd.pcm_bytes.push_back(0);
    struct Case {
        const char* name;
        core::AudioBatch batch;
        SpeakerTurn turn;
        std::string error;
    };
    // Bounds are refused as given, before clamping; otherwise an infinite end would quietly become
    // 102.0, the end of the batch.
    for (const Case& c : std::vector<Case>{
             {"rate", rateless, live(100.0, 101.0), "Live batch sample rate must be positive."},
             {"odd PCM", odd, live(100.0, 101.0), "Live batch PCM must contain complete 16-bit samples."},
             {"source", batch, self, "Live turns must have the same source as their batch."},
             {"turn rate", batch, other_rate, "Live turns must use the batch sample rate."},
             {"reversed", batch, live(101.0, 100.5), "Live turn has invalid timeline bounds."},
             {"not a number", batch, live(NaN, 101.0), "Live turn has invalid timeline bounds."},
             {"infinite", batch, live(100.0, INF), "Live turn has invalid timeline bounds."},
         }) {
        EXPECT_EQ(testing::error_text<std::invalid_argument>([&] { reference_live_batch_turns(c.batch, {c.turn}, "b.wav"); }), c.error)
            << c.name;
    }
}

}  // namespace
}  // namespace tindrel::recognition
