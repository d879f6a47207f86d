/*
 * Drives the analyzer over synthetic PCM and checks the speaker turns and progress reports that
 * come back. The scripted region finder says where speech lies, and the scripted extractors answer
 * each window with a vector at a chosen angle, so the voice at any moment is known in advance.
 * From there the analyzer groups the windows into speakers, cuts the regions into turns, clusters
 * the turns again and joins neighbours. The scripted objects record the spans or calls they
 * receive, so the tests can check what was asked as well as what was returned.
 */
#include "speakers/speaker_turn_analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analyzer_fixtures.h"

namespace tindrel::speakers {
namespace {

using core::PcmBytes;
using core::SpeakerTurn;
using core::Voiceprint;
using testing::at_degrees;
using testing::neural_at_degrees;
using testing::ProgressLog;
using testing::Report;
using testing::ScriptedBatchExtractor;
using testing::ScriptedExtractor;
using testing::ScriptedRegions;
using testing::Span;
using testing::timeline_pcm;

// The sample offsets used further down rest on 100 samples a second: sample 250 of a turn that
// starts at 1.0 s is the one at 3.5 s.
constexpr int RATE = testing::TIMELINE_RATE;

// Expected times are relative to the buffer; started_at moves them to the clock of the recording.
// The small tolerance absorbs rounding from adding that offset.
void expect_times(const std::vector<SpeakerTurn>& turns,
                  const std::vector<std::pair<double, double>>& expected, double started_at = 0.0) {
    // A fatal check, because the loop indexes both lists by the same number. It leaves this helper
    // only, and the calling test carries on.
    ASSERT_EQ(turns.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(turns[i].started_at, started_at + expected[i].first, 1e-9) << "turn " << i;
        EXPECT_NEAR(turns[i].ended_at, started_at + expected[i].second, 1e-9) << "turn " << i;
    }
}

// Turns without a cluster stay in the list as nullopt, so each position still matches its turn.
std::vector<std::optional<std::int64_t>> clusters_of(const std::vector<SpeakerTurn>& turns) {
    std::vector<std::optional<std::int64_t>> clusters;
    for (const SpeakerTurn& turn : turns) clusters.push_back(turn.local_cluster_id);
    return clusters;
}

// Clusters with the scripted extractor; no hand-made voiceprints.
SpeakerTurnAnalyzer clustering_analyzer(ScriptedExtractor& clustering, ScriptedRegions& regions) {
    // Giving a clustering extractor takes the analyzer out of default neural mode, so the script
    // decides every vector. The script objects come in by reference because the tests read their
    // records after the run.
    return SpeakerTurnAnalyzer({.voiceprint_extractor = ScriptedExtractor::none(),
                                .clustering_voiceprint_extractor = clustering.function(),
                                .speech_region_finder = regions.function()});
}

TEST(SpeakerTurnAnalyzer, IsInDefaultNeuralModeOnlyWithTheHandMadeExtractorItselfAndNoClusteringExtractor) {
    EXPECT_TRUE(SpeakerTurnAnalyzer().default_neural_mode());
    EXPECT_TRUE(SpeakerTurnAnalyzer({.voiceprint_extractor = &extract_voiceprint}).default_neural_mode());
    // Gives the same results as the hand-made extractor but is a different callable. The mode
    // depends on which function was passed, not on what it computes.
    const VoiceprintExtractor wrapped = [](std::span<const std::uint8_t> pcm, int rate, int width) {
        return extract_voiceprint(pcm, rate, width);
    };
    EXPECT_FALSE(SpeakerTurnAnalyzer({.voiceprint_extractor = wrapped}).default_neural_mode());
    // A clustering extractor alone is enough to leave the mode, even with the voiceprint extractor
    // at its default.
    EXPECT_FALSE(SpeakerTurnAnalyzer({.clustering_voiceprint_extractor = wrapped}).default_neural_mode());
}

TEST(SpeakerTurnAnalyzer, EmptyAndSelfBuffersNeedNoRegionSearch) {
    // One script serves both loops, so the call count at the end covers the empty buffers and the
    // self buffers together.
    ScriptedRegions regions({{0.0, 1.0}});
    const SpeakerTurnAnalyzer analyzer({.speech_region_finder = regions.function()});
    for (core::Source source : {core::Source::remote, core::Source::self}) {
        ProgressLog progress;
        EXPECT_TRUE(analyzer.analyze({}, RATE, source, 100.0, "Mic", progress.function()).empty());
        EXPECT_TRUE(progress.reports.empty());
    }

    struct Case {
        std::size_t bytes;
        int rate;
        // Seconds, taken as bytes / 2 / rate without rounding to whole samples: 3 bytes at 100 Hz
        // are 1.5 samples, or 0.015 s. A rate of zero or below gives 0.
        double duration;
    };
    // Odd byte counts and missing rates give no error: the duration counts 16-bit samples.
    for (const Case& c : std::vector<Case>{
             {400, 100, 2.0}, {3, 100, 0.015}, {2, 16000, 1.0 / 16000}, {400, 0, 0.0}, {400, -8000, 0.0}}) {
        // Parentheses matter here: they make c.bytes bytes of value 7, where braces would list the
        // two numbers as contents.
        const PcmBytes pcm(c.bytes, 7);
        ProgressLog progress;
        const std::vector<SpeakerTurn> turns =
            analyzer.analyze(pcm, c.rate, core::Source::self, 100.0, "Mic", progress.function());
        // A self buffer becomes one turn over all of its audio, with the bytes and even an
        // unusable rate passed through unchanged and no cluster or vector set.
        const SpeakerTurn expected{.source = core::Source::self,
                                   .started_at = 100.0,
                                   .ended_at = 100.0 + c.duration,
                                   .sample_rate = c.rate,
                                   .pcm_bytes = pcm,
                                   .device_name = "Mic",
                                   .speech_duration = c.duration};
        EXPECT_EQ(turns, std::vector<SpeakerTurn>{expected}) << c.bytes << " bytes at " << c.rate;
        // Self audio skips the scan and window stages, so its single report is the closing one,
        // with the detail "self" in place of a turn count.
        EXPECT_EQ(progress.reports, (std::vector<Report>{{"turn_cutting", 1, 1, "self"}}));
    }
    EXPECT_EQ(regions.calls, 0);
}

TEST(SpeakerTurnAnalyzer, ReportsEveryStepOfARun) {
    // No speech: no turns, and the windows stage has nothing to do.
    ScriptedRegions none({});
    ProgressLog silent;
    EXPECT_TRUE(
        SpeakerTurnAnalyzer({.speech_region_finder = none.function()})
            .analyze(timeline_pcm(3.0), RATE, core::Source::remote, 0.0, std::nullopt, silent.function())
            .empty());
    // The window stage still announces itself, with a total of 0, and the closing report keeps a
    // total of 1 although no turn was made.
    EXPECT_EQ(silent.reports, (std::vector<Report>{{"speech_scan", 0, 1, std::nullopt},
                                                   {"speech_scan", 1, 1, "0 speech regions"},
                                                   {"voiceprint_windows", 0, 0, std::nullopt},
                                                   {"turn_cutting", 0, 1, "0 turns"}}));

    // Two windows in the first region (one of them without a vector), one in the second, and a
    // third region too short for any: every window counts once it is embedded, and all are
    // counted before the first.
    ScriptedRegions regions({{0.0, 2.0}, {3.0, 4.0}, {5.0, 5.5}});
    // 0.5 is the start of the second window of the first region. Its missing vector must not hold
    // back the progress count, which still reaches 3.
    ScriptedExtractor clustering([](Span span) -> std::optional<Voiceprint> {
        if (span.start == 0.5) return std::nullopt;
        return at_degrees(0.0);
    });
    ProgressLog progress;
    const SpeakerTurnAnalyzer analyzer = clustering_analyzer(clustering, regions);
    const std::vector<SpeakerTurn> turns = analyzer.analyze(timeline_pcm(6.0), RATE, core::Source::remote,
                                                            0.0, std::nullopt, progress.function());
    // The three regions are one voice: one turn in the end.
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(progress.reports, (std::vector<Report>{{"speech_scan", 0, 1, std::nullopt},
                                                     {"speech_scan", 1, 1, "3 speech regions"},
                                                     {"voiceprint_windows", 0, 3, std::nullopt},
                                                     {"voiceprint_windows", 1, 3, std::nullopt},
                                                     {"voiceprint_windows", 2, 3, std::nullopt},
                                                     {"voiceprint_windows", 3, 3, std::nullopt},
                                                     {"turn_cutting", 1, 1, "1 turns"}}));
    // The region finder hears the whole buffer as 16-bit audio.
    EXPECT_EQ(regions.calls, 1);
    EXPECT_EQ(regions.rates_seen, std::vector<int>{RATE});
    EXPECT_EQ(regions.widths_seen, std::vector<int>{2});
    EXPECT_EQ(regions.byte_counts_seen, std::vector<std::size_t>{timeline_pcm(6.0).size()});
}

TEST(SpeakerTurnAnalyzer, SlidesWindowsOverEachRegion) {
    struct Case {
        double length;
        std::vector<Span> windows;
    };
    // Windows are 1.5 s long and start every 0.5 s. If the last one stops short of the region's
    // end, one more is laid against that end: for 2.2 s the grid gives 2.0 and 2.5, which reaches
    // 4.0, so a window from 2.7 to 4.2 covers the rest. At 2.5 s the grid ends exactly on the
    // boundary and nothing is added. A region of 1.0 s is shorter than a window and becomes one
    // window of its own length.
    const std::vector<Case> cases = {
        {1.5, {{2.0, 3.5}}},
        {2.0, {{2.0, 3.5}, {2.5, 4.0}}},
        {2.2, {{2.0, 3.5}, {2.5, 4.0}, {2.7, 4.2}}},
        {2.5, {{2.0, 3.5}, {2.5, 4.0}, {3.0, 4.5}}},
        {1.0, {{2.0, 3.0}}},
        // Too short for a window: the region's vector comes from the 1.5 s around its middle.
        {0.7, {{1.6, 3.1}}},
    };
    for (const Case& c : cases) {
        ScriptedRegions regions({{2.0, 2.0 + c.length}});
        ScriptedExtractor clustering([](Span) { return std::optional(at_degrees(0.0)); });
        ProgressLog progress;
        const SpeakerTurnAnalyzer analyzer = clustering_analyzer(clustering, regions);
        const std::vector<SpeakerTurn> turns = analyzer.analyze(timeline_pcm(6.0), RATE, core::Source::remote,
                                                                0.0, std::nullopt, progress.function());
        SCOPED_TRACE(c.length);
        testing::expect_spans(clustering.spans_seen, c.windows);
        // The stretch around the middle of a short region is not a window of the scan, so the
        // announced total for the 0.7 s case is 0 even though the extractor is called once.
        const std::int64_t windows = c.length < 0.8 ? 0 : static_cast<std::int64_t>(c.windows.size());
        // Index 2 follows the two scan reports and is where the window total is announced.
        EXPECT_EQ(progress.reports.at(2), (Report{"voiceprint_windows", 0, windows, std::nullopt}));
        expect_times(turns, {{2.0, 2.0 + c.length}});
        EXPECT_EQ(turns.at(0).local_cluster_id, 1);
        EXPECT_EQ(turns.at(0).voiceprint_window_count, c.length < 0.8 ? 1 : windows);
    }
}

TEST(SpeakerTurnAnalyzer, TakesTheVectorOfAShortRegionFromAStretchInsideTheBuffer) {
    struct Case {
        std::string name;
        SpeechRegion region;
        double buffer;
        std::optional<Span> stretch;
    };
    // The stretch is centred first and then moved to fit. Region 5.6 to 5.9 has its middle at
    // 5.75, which would give 5.0 to 6.5; the buffer ends at 6.0, so it becomes 4.5 to 6.0. Moving
    // it keeps the full 1.5 s, and it is shortened only when the buffer itself is shorter.
    const std::vector<Case> cases = {
        {"around the middle", {2.0, 2.6}, 6.0, Span{1.55, 3.05}},
        {"shifted right at the start", {0.1, 0.5}, 6.0, Span{0.0, 1.5}},
        {"shifted left at the end", {5.6, 5.9}, 6.0, Span{4.5, 6.0}},
        {"as much as there is", {0.2, 0.6}, 1.0, Span{0.0, 1.0}},
        {"too little audio for a vector", {0.2, 0.6}, 0.7, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRegions regions({c.region});
        ScriptedExtractor clustering([](Span) { return std::optional(at_degrees(40.0)); });
        const SpeakerTurnAnalyzer analyzer = clustering_analyzer(clustering, regions);
        const std::vector<SpeakerTurn> turns =
            analyzer.analyze(timeline_pcm(c.buffer), RATE, core::Source::remote, 50.0, "Speakers");
        // An empty list means the extractor was not called at all, as for the buffer of 0.7 s.
        testing::expect_spans(clustering.spans_seen,
                              c.stretch ? std::vector<Span>{*c.stretch} : std::vector<Span>{});
        ASSERT_EQ(turns.size(), 1u);
        // The turn covers the region itself.
        SpeakerTurn expected{
            .source = core::Source::remote,
            .started_at = 50.0 + c.region.start,
            .ended_at = 50.0 + c.region.end,
            .sample_rate = RATE,
            .pcm_bytes = slice_pcm(timeline_pcm(c.buffer), RATE, c.region.start, c.region.end),
            .device_name = "Speakers",
            .speech_duration = c.region.end - c.region.start};
        // Without a stretch the turn is still produced, but it has no vector, cluster or window
        // count.
        if (c.stretch) {
            expected.clustering_voiceprint = at_degrees(40.0);
            expected.local_cluster_id = 1;
            expected.voiceprint_window_count = 1;
        }
        EXPECT_EQ(turns[0], expected);
    }

    // Windows that all come back without a vector are no windows: the middle stretch stands in.
    ScriptedRegions regions({{1.0, 4.0}});
    ScriptedExtractor clustering([](Span span) -> std::optional<Voiceprint> {
        // The windows of this region start at 1.0, 1.5, 2.0 and 2.5, so 1.75 can only be the
        // stretch around its middle at 2.5 s. That lets the script refuse every window and still
        // answer the fallback.
        if (span.start != 1.75) return std::nullopt;
        return at_degrees(0.0);
    });
    const SpeakerTurnAnalyzer analyzer = clustering_analyzer(clustering, regions);
    const std::vector<SpeakerTurn> turns =
        analyzer.analyze(timeline_pcm(6.0), RATE, core::Source::remote, 0.0);
    ASSERT_EQ(turns.size(), 1u);
    // The stretch is asked for last, once the windows have all failed.
    EXPECT_EQ(clustering.spans_seen.back(), (Span{1.75, 3.25}));
    EXPECT_EQ(turns[0].clustering_voiceprint, at_degrees(0.0));
    EXPECT_EQ(turns[0].voiceprint_window_count, 1);
}

// Windows every 0.5 s over one region of 8 s, each voiced by the speaker the script names.
struct BoundaryCase {
    std::string name;
    bool neural_mode;
    // Maps a window's start in seconds to the angle of its voice. Equal angles are the same
    // speaker, and the angles used here are at least 90 degrees apart.
    std::function<double(double window_start)> speaker_degrees;
    std::vector<std::pair<double, double>> turns;
    // Stands last with a default so that the cases which don't test the debounce can leave it out.
    int change_debounce_windows = SPEAKER_CHANGE_DEBOUNCE_WINDOWS;
};

TEST(SpeakerTurnAnalyzer, CutsATurnOnlyWhereANewSpeakerHoldsForTwoWindows) {
    // The windows at 4.0 and 4.5 both carry the new voice, which satisfies a debounce of two. The
    // cut then goes back to 4.0, or to 4.5 in neural mode, instead of staying at the window that
    // confirmed the change.
    const auto from_four = [](double start) { return start >= 4.0 ? 90.0 : 0.0; };
    // Only the window at 2.0 differs. The one at 2.5 is back with the first speaker, so the change
    // is dropped; with a debounce of 0 both switches cut, leaving a turn from 2.0 to 2.5.
    const auto stray_at_two = [](double start) { return start == 2.0 ? 90.0 : 0.0; };
    // Three speakers one window each never hold long enough for a cut.
    const auto hopping = [](double start) { return start == 2.0 ? 90.0 : start == 2.5 ? 180.0 : 0.0; };
    const std::vector<BoundaryCase> cases = {
        {"new speaker, neural mode: cut half a window late", true, from_four, {{0.0, 4.5}, {4.5, 8.0}}},
        {"new speaker: cut where its first window starts", false, from_four, {{0.0, 4.0}, {4.0, 8.0}}},
        {"one stray window, neural mode", true, stray_at_two, {{0.0, 8.0}}},
        {"one stray window", false, stray_at_two, {{0.0, 8.0}}},
        {"three speakers one window each", false, hopping, {{0.0, 8.0}}},
        // A debounce below one counts as one: every window that changes the speaker cuts.
        {"debounce 0", false, stray_at_two, {{0.0, 2.0}, {2.0, 2.5}, {2.5, 8.0}}, 0},
    };
    for (const BoundaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRegions regions({{0.0, 8.0}});
        // Installed in both modes, so that zero calls outside neural mode shows the analyzer
        // passing it over and not merely lacking it.
        ScriptedBatchExtractor neural(
            [&](Span span) { return std::optional(neural_at_degrees(c.speaker_degrees(span.start))); });
        ScriptedExtractor clustering(
            [&](Span span) { return std::optional(at_degrees(c.speaker_degrees(span.start))); });
        SpeakerTurnAnalyzerOptions options{.speech_region_finder = regions.function(),
                                           .neural_voiceprint_extractor = neural.function(),
                                           .change_debounce_windows = c.change_debounce_windows};
        // Neural mode needs both options left at their defaults, so they are replaced only for the
        // other cases.
        if (!c.neural_mode) {
            options.voiceprint_extractor = ScriptedExtractor::none();
            options.clustering_voiceprint_extractor = clustering.function();
        }
        const std::vector<SpeakerTurn> turns =
            SpeakerTurnAnalyzer(options).analyze(timeline_pcm(8.0), RATE, core::Source::remote, 1000.0);
        expect_times(turns, c.turns, 1000.0);
        // Only default neural mode asks the neural extractor, once for all windows of the region.
        EXPECT_EQ(neural.calls.size(), c.neural_mode ? 1u : 0u);
        if (c.neural_mode) {
            // Starts run from 0.0 to 6.5 in steps of 0.5, since the last 1.5 s window has to end
            // at 8.0: 14 windows.
            EXPECT_EQ(neural.calls.at(0).size(), 14u);
        }
    }
}

TEST(SpeakerTurnAnalyzer, EmbedsEachRegionInOneBatchInDefaultNeuralMode) {
    // A region too short for a window is embedded alone, over the 1.5 s around its middle.
    ScriptedRegions regions({{0.0, 2.2}, {3.0, 3.5}, {4.0, 5.0}});
    ScriptedBatchExtractor neural([](Span) { return std::optional(neural_at_degrees(0.0)); });
    ProgressLog progress;
    const SpeakerTurnAnalyzer analyzer(
        {.speech_region_finder = regions.function(), .neural_voiceprint_extractor = neural.function()});
    const std::vector<SpeakerTurn> turns = analyzer.analyze(timeline_pcm(6.0), RATE, core::Source::remote,
                                                            0.0, std::nullopt, progress.function());
    // One call for each region, in order, with the short region in a batch of its own.
    ASSERT_EQ(neural.calls.size(), 3u);
    testing::expect_spans(neural.calls[0], {{0.0, 1.5}, {0.5, 2.0}, {0.7, 2.2}});
    testing::expect_spans(neural.calls[1], {{2.5, 4.0}});
    testing::expect_spans(neural.calls[2], {{4.0, 5.0}});
    // Three windows from the first region and one from the third; the stretch for the short region
    // is left out.
    EXPECT_EQ(progress.reports.at(2), (Report{"voiceprint_windows", 0, 4, std::nullopt}));
    // One voice throughout: one turn over all three regions.
    expect_times(turns, {{0.0, 5.0}});
    // The sum over the three joined turns, where the short region adds 1 for its stretch. This is
    // why it exceeds the announced total of 4.
    EXPECT_EQ(turns[0].voiceprint_window_count, 3 + 1 + 1);
    EXPECT_EQ(turns[0].clustering_voiceprint, neural_at_degrees(0.0));
}

TEST(SpeakerTurnAnalyzer, GivesEachTurnTheCentroidOfItsSpeakersWindowsThatOverlapIt) {
    // Speaker A (about 0 degrees) until 4.0 s, speaker B (about 90) after; the cut at 4.5 s.
    ScriptedRegions regions({{0.0, 8.0}});
    // The angle drifts a little within each speaker, 0 to 14 degrees for A and 94 to 96.5 for B.
    // Every window therefore differs, and a centroid with one window too many or too few would not
    // match.
    const auto degrees = [](double start) { return start < 4.0 ? start * 4.0 : 90.0 + start; };
    ScriptedBatchExtractor neural(
        [&](Span span) { return std::optional(neural_at_degrees(degrees(span.start))); });
    const SpeakerTurnAnalyzer analyzer(
        {.speech_region_finder = regions.function(), .neural_voiceprint_extractor = neural.function()});
    const PcmBytes pcm = timeline_pcm(8.0);
    const std::vector<SpeakerTurn> turns =
        analyzer.analyze(pcm, RATE, core::Source::remote, 20.0, "Speakers");
    ASSERT_EQ(turns.size(), 2u);

    // A's windows start at 0, 0.5, ... 3.5 and all overlap [0, 4.5]; B's window at 4.0 s ends
    // inside the first turn but belongs to B, so it counts for the second one only.
    const auto running_centroid = [&](double from, double to) {
        // Folds the windows in one at a time from the earliest. The centroids are compared for
        // exact equality, so the order of the averaging matters down to the last bit of rounding.
        Voiceprint centroid = neural_at_degrees(degrees(from));
        std::int64_t count = 1;
        for (double start = from + 0.5; start <= to + 1e-9; start += 0.5) {
            // count is the number of windows already in the centroid, so it must be passed before
            // it goes up.
            centroid = average_vectors(centroid, count++, neural_at_degrees(degrees(start)));
        }
        return centroid;
    };
    struct Expected {
        double start;
        double end;
        Voiceprint centroid;
        std::int64_t windows;
    };
    // A's last window runs from 3.5 to 5.0 and so reaches into the second turn, but it is left out
    // there because it belongs to A. That leaves 8 windows for A and 6 for B, all 14 used once.
    const std::vector<Expected> expected = {{0.0, 4.5, running_centroid(0.0, 3.5), 8},
                                            {4.5, 8.0, running_centroid(4.0, 6.5), 6}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const SpeakerTurn& turn = turns[i];
        EXPECT_EQ(turn.source, core::Source::remote);
        EXPECT_DOUBLE_EQ(turn.started_at, 20.0 + expected[i].start);
        EXPECT_DOUBLE_EQ(turn.ended_at, 20.0 + expected[i].end);
        EXPECT_DOUBLE_EQ(turn.speech_duration.value_or(-1.0), expected[i].end - expected[i].start);
        EXPECT_EQ(turn.sample_rate, RATE);
        EXPECT_EQ(turn.pcm_bytes, slice_pcm(pcm, RATE, expected[i].start, expected[i].end));
        EXPECT_EQ(turn.device_name, "Speakers");
        EXPECT_EQ(turn.clustering_voiceprint, expected[i].centroid);
        EXPECT_EQ(turn.voiceprint_window_count, expected[i].windows);
        // Cluster ids start at 1, in the order in which the speakers appear.
        EXPECT_EQ(turn.local_cluster_id, static_cast<std::int64_t>(i + 1));
        // The timeline ramp has no hand-made voiceprint; the clustering vector makes it confident.
        EXPECT_FALSE(turn.speaker_voiceprint.has_value());
        EXPECT_TRUE(turn.is_confident_voiceprint);
        EXPECT_FALSE(turn.merge_reason.has_value());
        EXPECT_FALSE(turn.audio_path || turn.audio_start_seconds || turn.audio_end_seconds);
        EXPECT_FALSE(turn.diarization_backend || turn.diarization_model_revision);
    }
}

TEST(SpeakerTurnAnalyzer, ReclustersNeuralTurnsLooselyAndMixedOnesStrictly) {
    // Three regions of one window each: online they are three speakers (70 degrees apart is a
    // cosine of 0.34, under 0.72). Re-clustered at 0.28 the first two are one speaker and then
    // one turn; with a hand-made vector among them the threshold is 0.9 and all stay apart.
    struct Case {
        std::string name;
        // The voice of the third region, and the only input that differs between the cases. It
        // decides which threshold applies to all the turns, including the first two.
        Voiceprint third;
        std::vector<std::pair<double, double>> turns;
        std::vector<std::optional<std::int64_t>> clusters;
    };
    // At 160 degrees the third voice is 90 degrees from the second, a cosine of 0, so even the
    // loose threshold keeps it apart. The first two merge across the pause from 1.5 to 2.0. In the
    // other case the same two voices, with a cosine of 0.34, fall short of 0.9.
    const std::vector<Case> cases = {
        {"all neural", neural_at_degrees(160.0), {{0.0, 3.5}, {4.0, 5.5}}, {1, 2}},
        {"one hand-made", Voiceprint(64, 0.125), {{0.0, 1.5}, {2.0, 3.5}, {4.0, 5.5}}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRegions regions({{0.0, 1.5}, {2.0, 3.5}, {4.0, 5.5}});
        // Each region is exactly one window long, so the window's start is enough to tell the
        // regions apart.
        ScriptedExtractor clustering([&](Span span) {
            return std::optional(span.start == 0.0   ? neural_at_degrees(0.0)
                                 : span.start == 2.0 ? neural_at_degrees(70.0)
                                                     : c.third);
        });
        const SpeakerTurnAnalyzer analyzer = clustering_analyzer(clustering, regions);
        const std::vector<SpeakerTurn> turns =
            analyzer.analyze(timeline_pcm(6.0), RATE, core::Source::remote, 0.0);
        expect_times(turns, c.turns);
        EXPECT_EQ(clusters_of(turns), c.clusters);
    }
}

TEST(SpeakerTurnAnalyzer, JoinsTurnsOfOneSpeakerAndShortTurnsWithoutAVector) {
    // A speaks, pauses, speaks again; a short murmur without any vector; B speaks; a long stretch
    // without any vector; a short one without a vector at the very start stays first.
    ScriptedRegions regions({{0.0, 0.5}, {1.0, 3.0}, {4.0, 6.0}, {6.5, 7.2}, {8.0, 10.0}, {11.0, 14.0}});
    // The first region takes its stretch from 0.0 to 1.5 and gets nothing. The murmur at 6.5 to
    // 7.2 has its middle at 6.85, so its stretch starts at 6.1 and falls in the refused range. The
    // last region is refused both its windows and its fallback stretch.
    ScriptedExtractor clustering([](Span span) -> std::optional<Voiceprint> {
        if (span.start < 1.0 || span.start >= 10.5) return std::nullopt;
        if (span.start >= 5.8 && span.start < 8.0) return std::nullopt;
        return at_degrees(span.start < 8.0 ? 0.0 : 90.0);
    });
    // Puts the start of the audio into the vector, which later shows what audio a voiceprint was
    // taken from. The length limit refuses the short regions but lets the 2 s ones through.
    ScriptedExtractor hand_made([](Span span) -> std::optional<Voiceprint> {
        if (span.end - span.start < 1.9 || span.start >= 10.5) return std::nullopt;
        return Voiceprint{span.start, 1.0};
    });
    const SpeakerTurnAnalyzer analyzer({.voiceprint_extractor = hand_made.function(),
                                        .clustering_voiceprint_extractor = clustering.function(),
                                        .speech_region_finder = regions.function()});
    const PcmBytes pcm = timeline_pcm(14.0);
    const std::vector<SpeakerTurn> turns = analyzer.analyze(pcm, RATE, core::Source::remote, 0.0);
    // The murmur joins the turn before it, as it is short and has no vector. The last turn has
    // none either, but at 3.0 s it is too long to be absorbed and stays on its own. The first has
    // no earlier turn to join.
    expect_times(turns, {{0.0, 0.5}, {1.0, 7.2}, {8.0, 10.0}, {11.0, 14.0}});
    EXPECT_EQ(clusters_of(turns),
              (std::vector<std::optional<std::int64_t>>{std::nullopt, 1, 2, std::nullopt}));
    // The reason comes from absorbing the murmur.
    EXPECT_EQ(turns[1].merge_reason, "missing_voiceprint_sticky");
    EXPECT_FALSE(turns[0].merge_reason || turns[2].merge_reason || turns[3].merge_reason);

    // The joined turn spans the pauses; its PCM holds them as silence, so its samples match its
    // times, and it hears only the speech of its parts.
    const SpeakerTurn& joined = turns[1];
    // The turn lasts 6.2 s, from 1.0 to 7.2. The comparison allows one sample of rounding.
    EXPECT_NEAR(static_cast<double>(joined.pcm_bytes.size()) / 2.0 / RATE,
                joined.ended_at - joined.started_at, 1.0 / RATE);
    // In the timeline audio a sample's value is its index in the whole buffer, so 1.0 s reads 100.
    // Values in the joined turn thus show where each piece came from.
    EXPECT_EQ(testing::sample_at(joined.pcm_bytes, 0), 100);    // 1.0 s
    EXPECT_EQ(testing::sample_at(joined.pcm_bytes, 250), 0);    // 3.5 s: the pause
    // 300 samples after 1.0 s is 4.0 s. Reading 400 here shows that the second part was placed at
    // its own time, after the full pause of 1.0 s.
    EXPECT_EQ(testing::sample_at(joined.pcm_bytes, 300), 400);  // 4.0 s
    EXPECT_NEAR(joined.speech_duration.value_or(-1.0), 2.0 + 2.0 + 0.7, 1e-9);
    // Two windows from each of the 2 s regions; the murmur brought no vector and adds nothing.
    EXPECT_EQ(joined.voiceprint_window_count, 2 + 2);
    // Each join extracts the hand-made voiceprint of the joined audio again.
    EXPECT_EQ(joined.speaker_voiceprint, (Voiceprint{1.0, 1.0}));
    // The last extraction starts at 1.0, the start of the joined turn, so it ran after those of
    // the separate regions.
    EXPECT_EQ(hand_made.spans_seen.back().start, 1.0);
    EXPECT_TRUE(joined.is_confident_voiceprint);
}

TEST(SpeakerTurnAnalyzer, SurvivesRegionsOutsideTheAudio) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Bounds are clipped to the 4 s buffer. A start of -3.0 or NaN becomes 0, and an infinite end
    // becomes 4.0. The reversed region, the empty one, the one with a NaN end and the one wholly
    // past the buffer are dropped.
    ScriptedRegions regions(
        {{-3.0, 1.2}, {2.0, 1.0}, {1.5, 1.5}, {nan, 2.5}, {2.6, nan}, {3.0, inf}, {50.0, 60.0}});
    ScriptedExtractor clustering([](Span) { return std::optional(at_degrees(0.0)); });
    ProgressLog progress;
    const SpeakerTurnAnalyzer analyzer = clustering_analyzer(clustering, regions);
    const std::vector<SpeakerTurn> turns = analyzer.analyze(timeline_pcm(4.0), RATE, core::Source::remote,
                                                            0.0, std::nullopt, progress.function());
    // What lies inside the buffer: [0, 1.2], [0, 2.5] and [3.0, 4.0], one speaker.
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_DOUBLE_EQ(turns[0].started_at, 0.0);
    EXPECT_DOUBLE_EQ(turns[0].ended_at, 4.0);
    // One window for [0, 1.2], three for [0, 2.5] starting at 0, 0.5 and 1.0, and one for [3.0,
    // 4.0]. The two regions that overlap are counted separately, yet the result is still one turn.
    EXPECT_EQ(progress.reports.at(2), (Report{"voiceprint_windows", 0, 5, std::nullopt}));
    EXPECT_EQ(progress.reports.back(), (Report{"turn_cutting", 1, 1, "1 turns"}));
}

}  // namespace
}  // namespace tindrel::speakers
