/*
 * Pins down the value rules of the record types: text forms of the enumerations, rounding and
 * clamping of derived numbers, defaults, and equality. Many tests run a table of inputs or a small
 * builder lambda through one method and compare the result with a literal, so each rule can be
 * read from its rows. Durations and percentages share one theme: exact halves go to the even
 * neighbour, and out-of-range results are clamped instead of reported. The last test starts from
 * one filled record and changes copies of it, showing that fields take part in equality and that a
 * copy never alters its source.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace tindrel::core {
namespace {

TEST(Records, EnumerationsReadAndWriteTheirTexts) {
    // The round trip shows only that the two directions agree; a misspelling shared by both would
    // pass, so the literal checks below fix some of the texts themselves.
    for (Source value : {Source::self, Source::remote}) {
        EXPECT_EQ(source_from_text(to_text(value)), value);
    }
    EXPECT_EQ(to_text(Source::remote), "remote");
    EXPECT_EQ(to_text(ProcessingKind::media_import), "media_import");
    EXPECT_EQ(processing_kind_from_text("live_batch"), ProcessingKind::live_batch);
    // Listed by hand, so a newly added stage is tested only once it is entered here.
    const ProcessingStage stages[] = {
        ProcessingStage::extracting,   ProcessingStage::speech_scan,
        ProcessingStage::voiceprint_windows, ProcessingStage::turn_cutting,
        ProcessingStage::transcribing, ProcessingStage::saving,
        ProcessingStage::done,         ProcessingStage::failed,
    };
    for (ProcessingStage stage : stages) {
        EXPECT_EQ(processing_stage_from_text(to_text(stage)), stage);
    }
    EXPECT_EQ(to_text(ProcessingStage::voiceprint_windows), "voiceprint_windows");
    // Unknown text throws instead of falling back to a default, and a difference in letter case is
    // enough to make it unknown.
    EXPECT_THROW(source_from_text("Self"), std::invalid_argument);
    EXPECT_THROW(processing_kind_from_text(""), std::invalid_argument);
    EXPECT_THROW(processing_stage_from_text("cancelled"), std::invalid_argument);
}

TEST(Records, DurationRoundsHalvesToEven) {
    // The fractions are sums of powers of two, so the differences are exact in a double and the
    // halves are true halves: 0.0625 s is 62.5 ms and goes down to 62, 0.1875 s is 187.5 ms and
    // goes up to 188. A negative span counts as 0.
    const struct {
        double started_at;
        double ended_at;
        std::int64_t expected;
    } cases[] = {
        {2.0, 2.0625, 62},  // 62.5
        {2.0, 2.1875, 188},  // 187.5
        {2.0, 2.0, 0},
        {5.0, 4.0, 0},  // ended before it started
        {1700000000.0, 1700000001.5, 1500},
    };
    for (const auto& c : cases) {
        // The outer parentheses keep the commas inside the braces from being read as separators
        // between macro arguments. The same four-way check holds these types to one rounding rule.
        EXPECT_EQ((AudioBatch{.started_at = c.started_at, .ended_at = c.ended_at}.duration_ms()),
                  c.expected);
        EXPECT_EQ((SpeakerTurn{.started_at = c.started_at, .ended_at = c.ended_at}.duration_ms()),
                  c.expected);
        EXPECT_EQ((SpeakerActivity{.started_at = c.started_at, .ended_at = c.ended_at}.duration_ms()),
                  c.expected);
        EXPECT_EQ(
            (TranscriptionResult{.started_at = c.started_at, .ended_at = c.ended_at}.duration_ms()),
            c.expected);
    }
}

TEST(Records, ProcessingProgressPercent) {
    // A given percent wins over the units and is clamped to 0..100, so 130 becomes 100 and -5
    // becomes 0. Otherwise the share is computed: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and
    // gives 38. A zero or absent total gives 0, and 12 of 8 stops at 100.
    const struct {
        std::int64_t completed;
        std::optional<std::int64_t> total;
        std::optional<std::int64_t> percent;
        int expected;
    } cases[] = {
        {0, std::nullopt, 130, 100}, {0, 8, -5, 0},        {1, 8, 40, 40},
        {1, 8, std::nullopt, 12},    {3, 8, std::nullopt, 38}, {5, 8, std::nullopt, 62},
        {7, 8, std::nullopt, 88},    {4, 0, std::nullopt, 0},  {4, std::nullopt, std::nullopt, 0},
        {12, 8, std::nullopt, 100},  {-1, 8, std::nullopt, 0}, {1, 200, std::nullopt, 0},
        {1, 3, std::nullopt, 33},
    };
    for (const auto& c : cases) {
        ProcessingProgress progress{.completed_units = c.completed,
                                    .total_units = c.total,
                                    .percent = c.percent};
        // In the failure message -1 marks an absent total or percent; no row uses -1 as a real
        // value for either.
        EXPECT_EQ(progress.progress_percent(), c.expected)
            << c.completed << "/" << c.total.value_or(-1) << " p=" << c.percent.value_or(-1);
    }
}

TEST(Records, ModelLoadPercent) {
    const auto percent = [](std::optional<std::int64_t> done, std::optional<std::int64_t> total) {
        return ModelLoadProgress{.downloaded_bytes = done, .total_bytes = total}.percent();
    };
    // With a zero or absent total the result is absent, not 0, unlike the processing progress
    // above; callers can tell an unknown share from a download that has not begun.
    EXPECT_EQ(percent(5, 0), std::nullopt);
    EXPECT_EQ(percent(std::nullopt, 400), std::nullopt);
    EXPECT_EQ(percent(5, std::nullopt), std::nullopt);
    EXPECT_EQ(percent(600, 400), 100);
    EXPECT_EQ(percent(1, 8), 12);
    EXPECT_EQ(percent(0, 400), 0);
    // Both byte counts exceed 32 bits, so the calculation has to stay in 64-bit or floating-point
    // arithmetic throughout.
    EXPECT_EQ(percent(3'000'000'000LL, 6'000'000'000LL), 50);
}

TEST(Records, ActivityCountdown) {
    // The lambda takes recording before voice, while the record declares is_voice first.
    // Designated initializers must follow declaration order, so take care when swapping either:
    // both are bool and a mix-up still compiles.
    const auto activity = [](bool recording, bool voice, std::int64_t elapsed, std::int64_t limit) {
        return ActivityUpdate{.is_voice = voice,
                              .recording = recording,
                              .silence_elapsed_ms = elapsed,
                              .silence_limit_ms = limit};
    };
    EXPECT_EQ(activity(true, false, 750, 1500).progress_percent(), 50);
    // A limit of zero or less counts as already reached, which also keeps the elapsed time from
    // being divided by zero.
    EXPECT_EQ(activity(true, false, 750, 0).progress_percent(), 100);
    EXPECT_EQ(activity(true, false, 750, -10).progress_percent(), 100);
    // Voice, or not recording at all, holds the countdown at 0 even though 750 ms of silence are
    // on record.
    EXPECT_EQ(activity(true, true, 750, 1500).progress_percent(), 0);
    EXPECT_EQ(activity(false, false, 750, 1500).progress_percent(), 0);
    EXPECT_EQ(activity(true, false, 3000, 1500).progress_percent(), 100);
    EXPECT_EQ(activity(true, false, 30, 1200).progress_percent(), 2);  // 2.5
    EXPECT_EQ(activity(true, false, 90, 2000).progress_percent(), 4);  // 4.5
}

TEST(Records, SpeakerProfileStability) {
    const auto profile = [](bool default_name, std::int64_t utterances, std::int64_t voiceprints) {
        return SpeakerProfile{.utterance_count = utterances,
                              .voiceprint_count = voiceprints,
                              .is_default_name = default_name};
    };
    // Utterances and voiceprints are not added together: two of each is still unstable, while
    // three of either one is enough. A name that is not the default settles it alone, even with
    // both counts at zero.
    EXPECT_FALSE(profile(true, 2, 2).is_stable());
    EXPECT_TRUE(profile(false, 0, 0).is_stable());
    EXPECT_TRUE(profile(true, 3, 0).is_stable());
    EXPECT_TRUE(profile(true, 0, 3).is_stable());
}

TEST(Records, DefaultsAndAbsentValues) {
    // A const object without an initializer compiles only if its scalar fields have default member
    // initializers, so dropping one of those breaks the build here.
    const SpeakerTurn turn;
    EXPECT_EQ(turn.voiceprint_window_count, 0);
    EXPECT_FALSE(turn.is_confident_voiceprint);
    EXPECT_FALSE(turn.speech_duration.has_value());
    const TranscriptionResult result;
    // The record built in the next test leaves this field alone, so its change to false there is a
    // real difference only while the default is true.
    EXPECT_TRUE(result.allow_context_speaker_assignment);
    EXPECT_FALSE(result.voiceprint_quality.has_value());
    EXPECT_EQ(Utterance{}.revision, 1);
    EXPECT_EQ(DialogSummaryResult{}.revision, 1);
    const ModelLoadProgress load;
    EXPECT_EQ(load.retry_count, 0);
    EXPECT_EQ(load.resumed_bytes, 0);
    // Absent is distinct from zero and from empty.
    EXPECT_NE(TranscriptionResult{.local_cluster_id = 0}, TranscriptionResult{});
    EXPECT_NE(TranscriptionResult{.language = ""}, TranscriptionResult{});
    EXPECT_NE(AudioBatch{.speaker_voiceprint = Voiceprint{}}, AudioBatch{});
}

TEST(Records, EqualFieldsCompareEqualAndCopiesAreIndependent) {
    // Later changes depend on what is filled in here: push_back needs clustering_voiceprint to
    // hold a value, and clearing the language is a change only because one is set.
    TranscriptionResult original{.source = Source::remote,
                                 .started_at = 1.0,
                                 .ended_at = 2.5,
                                 .recognized_at = 3.0,
                                 .language = "ru",
                                 .language_probability = 0.9,
                                 .text = "привет",
                                 .clustering_voiceprint = Voiceprint{0.1, -0.2},
                                 .voiceprint_quality = VoiceprintQuality{{"duration_ms", 1500},
                                                                         {"has_voiceprint", true}}};
    const TranscriptionResult same = original;
    EXPECT_EQ(same, original);

    TranscriptionResult assigned = original;
    assigned.assigned_speaker_id = 7;
    EXPECT_NE(assigned, original);
    EXPECT_FALSE(original.assigned_speaker_id.has_value());

    // The quality map keeps its producer's key order, but like any map it compares by its
    // entries: the order of its keys is no part of equality, a changed value is.
    VoiceprintQuality reordered;
    reordered["has_voiceprint"] = true;
    reordered["duration_ms"] = 1500;
    TranscriptionResult other_order = original;
    other_order.voiceprint_quality = reordered;
    EXPECT_EQ(original.voiceprint_quality->begin().key(), "duration_ms");
    EXPECT_EQ(other_order, original);
    // The same equality must carry through the vector inside a plan, not just between two bare
    // results.
    SpeakerAssignmentPlan reordered_plan{.job_id = "j", .dialog_id = 4, .cluster_results = {other_order}};
    EXPECT_EQ(reordered_plan, (SpeakerAssignmentPlan{.job_id = "j", .dialog_id = 4, .cluster_results = {original}}));
    reordered["duration_ms"] = 1501;
    // Assigned again so that the map with 1501 is the one compared; the record was last given the
    // map with 1500.
    other_order.voiceprint_quality = reordered;
    EXPECT_NE(other_order, original);
    other_order.voiceprint_quality = VoiceprintQuality{{"duration_ms", 1500}};
    EXPECT_NE(other_order, original);  // a missing key
    other_order.voiceprint_quality = std::nullopt;
    EXPECT_NE(other_order, original);
    // Every other field still takes part.
    for (const auto& change : std::vector<std::function<void(TranscriptionResult&)>>{
             [](TranscriptionResult& r) { r.source = Source::self; },
             [](TranscriptionResult& r) { r.started_at += 0.001; },
             [](TranscriptionResult& r) { r.ended_at += 0.001; },
             [](TranscriptionResult& r) { r.recognized_at += 0.001; },
             [](TranscriptionResult& r) { r.language = std::nullopt; },
             [](TranscriptionResult& r) { r.language_probability = 0.8; },
             [](TranscriptionResult& r) { r.text += "!"; },
             [](TranscriptionResult& r) { r.device_name = "mic"; },
             [](TranscriptionResult& r) { r.speaker_voiceprint = Voiceprint{1.0}; },
             [](TranscriptionResult& r) { r.clustering_voiceprint->push_back(0.3); },
             [](TranscriptionResult& r) { r.local_cluster_id = 3; },
             [](TranscriptionResult& r) { r.assigned_speaker_id = 3; },
             [](TranscriptionResult& r) { r.allow_context_speaker_assignment = false; },
         }) {
        // Each change gets a fresh copy. With a shared one, the first difference would remain and
        // hide a later field that equality ignores.
        TranscriptionResult changed = original;
        change(changed);
        EXPECT_NE(changed, original);
    }

    SpeakerAssignmentPlan plan{.job_id = "j", .dialog_id = 4, .cluster_results = {original}};
    SpeakerAssignmentPlan plan_copy = plan;
    // The edit reaches into a vector element, so it shows that copying a plan also copies the
    // results it holds.
    plan_copy.cluster_results[0].text = "changed";
    EXPECT_NE(plan_copy, plan);
    EXPECT_EQ(plan.cluster_results[0].text, "привет");

    // Cluster 1 is present as a key but has no speaker. Giving it 13 in the copy leaves the
    // provisional ids equal, so the inequality below comes from the assignments alone.
    SpeakerClusterPlan clusters{.assignments = {{0, 12}, {1, std::nullopt}},
                                .provisional_cluster_ids = {1}};
    SpeakerClusterPlan clusters_copy = clusters;
    EXPECT_EQ(clusters_copy, clusters);
    clusters_copy.assignments[1] = 13;
    EXPECT_NE(clusters_copy, clusters);
}

}  // namespace
}  // namespace tindrel::core
