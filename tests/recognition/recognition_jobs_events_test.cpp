// The events every recognition job reports with: percent bands, progress and plan records, and
// the text-less results that feed the store's speaker plan.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/wall_clock.h"
#include "recognition/job_events.h"
#include "recognition/recognition_jobs.h"
#include "recognition/turn_results.h"
#include "recognition_jobs_fixtures.h"

namespace tindrel::recognition {
namespace {

using core::ProcessingKind;
using core::ProcessingStage;
using testing::RecordedEvents;
using testing::remote_turn;

// The stage is plain text, so that names outside the known stages can be tried as well. An absent
// total and a total of 0 are separate inputs.
struct AnalysisCase {
    const char* stage;
    std::int64_t completed;
    std::optional<std::int64_t> total;
    bool with_extraction;
    int percent;
};

// The expected values follow a straight line through a band. Without extraction the scan runs from
// 0 to 20 and the voiceprints from 20 to 45; with it they run from 10 to 25 and from 25 to 45. So
// 3 of 8 windows with extraction gives 25 + 20 * 3 / 8 = 32.5, which becomes 32. Turn cutting
// stays at 45 whatever its counts are.
TEST(RecognitionJobsEvents, AnalysisPercentFollowsTheBandOfEachStage) {
    // The clamp is to 0 and 100, not to the ends of the band: a huge count in the scan gives 100,
    // although the band ends at 20, and -5 of 1 gives 0. An absent total or a total of 0 means the
    // start of the band for a count of 0, and its end for a positive count.
    const std::vector<AnalysisCase> cases = {
        {"speech_scan", 0, std::nullopt, false, 0},   // nothing done, no total
        {"speech_scan", 0, 1, true, 10},              // the extraction band starts at 10
        {"speech_scan", 1, 2, false, 10},
        {"speech_scan", 1, 2, true, 18},              // 17.5 to even
        {"speech_scan", 1, 1, true, 25},
        {"speech_scan", 2, 0, true, 25},              // a count without a total is complete
        {"speech_scan", 0, 0, false, 0},
        {"voiceprint_windows", 3, std::nullopt, true, 45},
        {"voiceprint_windows", 0, 8, false, 20},
        {"voiceprint_windows", 1, 8, false, 23},      // 23.125
        {"voiceprint_windows", 3, 8, true, 32},       // 32.5 to even, not 33
        {"voiceprint_windows", 5, 8, true, 38},       // 37.5 to even
        {"turn_cutting", 0, std::nullopt, false, 45},
        {"turn_cutting", 3, 7, true, 45},
        {"transcribing", 5, 10, true, 0},             // not an analysis stage
        {"unknown", 1, 1, false, 0},
        {"speech_scan", 1'000'000'000'000, 1, false, 100},  // clamped, also for huge counts
        {"voiceprint_windows", -5, 1, true, 0},
    };
    // All cases share one expectation, so the message spells out the inputs to show which row
    // failed.
    for (const AnalysisCase& c : cases) {
        EXPECT_EQ(analysis_percent(c.stage, c.completed, c.total, c.with_extraction), c.percent)
            << c.stage << " " << c.completed << " of " << (c.total ? std::to_string(*c.total) : "none")
            << (c.with_extraction ? " with" : " without") << " extraction";
    }
}

// The share of 50 is rounded first and then added to 45. For 1 of 4 that is 12.5 to 12, giving 57,
// and for 3 of 4 it is 37.5 to 38, giving 83. Rounding the sums 57.5 and 82.5 to even would give
// 58 and 82 instead.
TEST(RecognitionJobsEvents, TranscribingPercentRunsFrom45To95WithHalvesToEven) {
    // Counts from 0 up to and including the total, so a total of 3 gives four percents.
    const auto run = [](std::int64_t total) {
        std::vector<int> percents;
        for (std::int64_t done = 0; done <= total; ++done) percents.push_back(transcribing_percent(done, total));
        return percents;
    };
    EXPECT_EQ(run(1), (std::vector<int>{45, 95}));
    EXPECT_EQ(run(3), (std::vector<int>{45, 62, 78, 95}));
    EXPECT_EQ(run(4), (std::vector<int>{45, 57, 70, 83, 95}));  // 12.5 rounds to 12
    EXPECT_EQ(transcribing_percent(0, 0), 45);
    EXPECT_EQ(transcribing_percent(1, 0), 95);  // a total of 0 counts as 1, and 95 is the cap
    EXPECT_EQ(transcribing_percent(7, 4), 95);
}

TEST(RecognitionJobsEvents, ProgressIsStampedAndSentOnlyWithAJobId) {
    RecordedEvents events;
    // Without a job id nothing may reach the sink, although the sink itself works.
    emit_processing_progress(events.sink(), std::nullopt, ProcessingKind::live_batch, ProcessingStage::speech_scan, 0, 1,
                             0, "self: mic");
    EXPECT_TRUE(events.all().empty());

    // The time of the stamp cannot be known in advance, so the call is enclosed between two clock
    // readings.
    const double before = core::wall_clock_seconds();
    emit_processing_progress(events.sink(), "job-1", ProcessingKind::media_import, ProcessingStage::transcribing, 2, 4,
                             70, "call.wav", "2/4");
    const double after = core::wall_clock_seconds();
    ASSERT_EQ(events.progress().size(), 1u);
    // Taken as a copy, since progress() returns a new vector on each call and a reference to its
    // element would dangle.
    core::ProcessingProgress sent = events.progress().front();
    EXPECT_GE(sent.updated_at, before);
    EXPECT_LE(sent.updated_at, after);
    // Once the stamp has been checked it is set to a fixed value, so that the whole record can be
    // compared at once.
    sent.updated_at = 0.0;
    EXPECT_EQ(sent, (core::ProcessingProgress{.job_id = "job-1",
                                              .kind = ProcessingKind::media_import,
                                              .stage = ProcessingStage::transcribing,
                                              .completed_units = 2,
                                              .total_units = 4,
                                              .percent = 70,
                                              .label = "call.wav",
                                              .detail = "2/4"}));
}

TEST(RecognitionJobsEvents, AFailingOrMissingQueueNeverFailsTheJob) {
    // The count shows that the failing sink was really reached by all three calls. Without it the
    // test would also pass if nothing had been sent.
    int calls = 0;
    const EventSink failing = [&calls](const RecognitionEvent&) {
        ++calls;
        throw std::runtime_error("queue closed");
    };
    EXPECT_NO_THROW(put_event(failing, core::ProcessingProgress{}));
    EXPECT_NO_THROW(emit_processing_progress(failing, "job", ProcessingKind::live_batch, ProcessingStage::done, 1, 1,
                                             100, "label"));
    // The turn must qualify for a plan, or the sink would not be called and the count would stay
    // at 2.
    EXPECT_NO_THROW(emit_assignment_plan(failing, "job", 7, ProcessingKind::live_batch, {remote_turn(0, 1)}));
    EXPECT_EQ(calls, 3);
    // An int is not a std::exception, so a handler for that type alone would let this one through.
    const EventSink thrower_of_anything = [](const RecognitionEvent&) { throw 42; };
    EXPECT_NO_THROW(put_event(thrower_of_anything, core::ProcessingProgress{}));
    // A default-made sink stands for a job with no listener, as when a context has its events
    // cleared.
    EXPECT_NO_THROW(put_event(EventSink{}, core::ProcessingProgress{}));
}

TEST(RecognitionJobsEvents, APlanNeedsAJobIdADialogIdAndATurnWithAVoice) {
    // The middle turn has no cluster, so a plan made from these three turns holds two results.
    const std::vector<core::SpeakerTurn> turns = {remote_turn(0, 1, 1), remote_turn(1, 2, std::nullopt),
                                                  remote_turn(2, 3, 2)};
    RecordedEvents events;
    // Each of these three calls lacks one condition: the job id, the dialog id, or a turn that
    // qualifies. In the last case no plan is sent at all, not an empty one.
    emit_assignment_plan(events.sink(), std::nullopt, 7, ProcessingKind::live_batch, turns);
    emit_assignment_plan(events.sink(), "job", std::nullopt, ProcessingKind::live_batch, turns);
    emit_assignment_plan(events.sink(), "job", 7, ProcessingKind::live_batch, {remote_turn(0, 1, std::nullopt)});
    EXPECT_TRUE(events.all().empty());

    emit_assignment_plan(events.sink(), "job", 7, ProcessingKind::media_import, turns);
    ASSERT_EQ(events.plans().size(), 1u);
    const core::SpeakerAssignmentPlan plan = events.plans().front();
    EXPECT_EQ(plan.job_id, "job");
    EXPECT_EQ(plan.dialog_id, 7);
    EXPECT_EQ(plan.kind, ProcessingKind::media_import);
    EXPECT_EQ(plan.cluster_results, turns_to_assignment_results(turns));
    // The line above compares with the function the plan is expected to agree with; this number
    // holds on its own, even if that function changes.
    EXPECT_EQ(plan.cluster_results.size(), 2u);
    EXPECT_TRUE(plan.unknown_results.empty());
}

TEST(RecognitionJobsEvents, AssignmentResultsKeepOnlyRemoteClusteredTurnsWithAVoice) {
    struct Case {
        const char* name;
        core::SpeakerTurn turn;
        bool kept;
    };
    // Starts from a turn that is kept and applies one case's change to it, so a dropped turn can
    // be put down to that change.
    const auto with = [](auto change) {
        core::SpeakerTurn turn = remote_turn(10.0, 12.5, 3);
        change(turn);
        return turn;
    };
    // A turn needs the remote source, a cluster id and a voice. Either voiceprint will do as the
    // voice, and one that is present but empty counts as none.
    const std::vector<Case> cases = {
        {"speaker voiceprint", remote_turn(10.0, 12.5, 3), true},
        {"clustering voiceprint only", with([](auto& t) {
             // remote_turn fills in the speaker voiceprint and leaves the clustering one unset, so
             // clearing the first leaves the turn without a voice until the second is set.
             t.speaker_voiceprint.reset();
             t.clustering_voiceprint = core::Voiceprint{1.0};
         }),
         true},
        {"self turn", with([](auto& t) { t.source = core::Source::self; }), false},
        {"no cluster id", with([](auto& t) { t.local_cluster_id.reset(); }), false},
        {"no voiceprints", with([](auto& t) { t.speaker_voiceprint.reset(); }), false},
        {"empty voiceprints", with([](auto& t) {
             t.speaker_voiceprint = core::Voiceprint{};
             t.clustering_voiceprint = core::Voiceprint{};
         }),
         false},
        {"pyannote turn without voiceprint", with([](auto& t) {
             t.speaker_voiceprint.reset();
             // This exact backend name makes up for the missing voiceprint. The next case differs
             // in the last character alone and is dropped.
             t.diarization_backend = "pyannote-community-1";
         }),
         true},
        {"other backend without voiceprint", with([](auto& t) {
             t.speaker_voiceprint.reset();
             t.diarization_backend = "pyannote-community-2";
         }),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(turns_to_assignment_results({c.turn}).size(), c.kept ? 1u : 0u) << c.name;
    }
}

TEST(RecognitionJobsEvents, AnAssignmentResultCarriesTheTurnsVoiceWithoutText) {
    core::SpeakerTurn turn = remote_turn(10.0, 12.5, 3);
    // The two voiceprints differ in length and values, so swapping them in the result would be
    // noticed.
    turn.clustering_voiceprint = core::Voiceprint{0.1, 0.2, 0.3};
    // The result has no field of its own compared for this reason; it shows up within the quality
    // map.
    turn.merge_reason = "short_continuity";
    const auto results = turns_to_assignment_results({turn});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front(), (core::TranscriptionResult{
                                   .source = core::Source::remote,
                                   .started_at = 10.0,
                                   .ended_at = 12.5,
                                   .recognized_at = 0.0,
                                   .text = "",
                                   .device_name = "call",
                                   .speaker_voiceprint = turn.speaker_voiceprint,
                                   .clustering_voiceprint = turn.clustering_voiceprint,
                                   .local_cluster_id = 3,
                                   .voiceprint_quality = voiceprint_quality(turn),
                               }));
}

TEST(RecognitionJobsEvents, TheQualityMapListsTheTurnsFactsInTheStoresOrder) {
    core::SpeakerTurn turn = remote_turn(10.0, 12.5, 3);
    turn.voiceprint_window_count = 4;
    turn.speech_duration = 2.25;
    turn.is_confident_voiceprint = true;
    // Comparing the dumped text checks the order of the keys as well as their values. The duration
    // comes from the turn's times, (12.5 - 10.0) * 1000 = 2500, and is independent of the speech
    // duration of 2.25.
    EXPECT_EQ(voiceprint_quality(turn).dump(),
              R"({"duration_ms":2500,"local_cluster_id":3,"has_voiceprint":true,"voiceprint_window_count":4,)"
              R"("speech_duration":2.25,"merge_reason":null,"is_confident_voiceprint":true,)"
              R"("diarization_backend":null,"diarization_model_revision":null,"authoritative_local_cluster":false})");

    // The opposite case: absent values must be written as null and not left out. An empty
    // clustering voiceprint does not count as a voice, and the backend name makes the cluster
    // authoritative even though there is no cluster id.
    core::SpeakerTurn diarized = remote_turn(0.0, 1.0, std::nullopt);
    diarized.speaker_voiceprint.reset();
    diarized.clustering_voiceprint = core::Voiceprint{};
    diarized.speech_duration.reset();
    diarized.merge_reason = "neighbour";
    diarized.diarization_backend = "pyannote-community-1";
    diarized.diarization_model_revision = "rev-2";
    EXPECT_EQ(voiceprint_quality(diarized).dump(),
              R"({"duration_ms":1000,"local_cluster_id":null,"has_voiceprint":false,"voiceprint_window_count":2,)"
              R"("speech_duration":null,"merge_reason":"neighbour","is_confident_voiceprint":false,)"
              R"("diarization_backend":"pyannote-community-1","diarization_model_revision":"rev-2",)"
              R"("authoritative_local_cluster":true})");
}

TEST(RecognitionJobsEvents, ABatchIsLabelledBySourceAndDevice) {
    EXPECT_EQ(batch_label(core::AudioBatch{.source = core::Source::remote, .device_name = "Speakers"}),
              "remote: Speakers");
    // Without a device name the label falls back to "audio".
    EXPECT_EQ(batch_label(core::AudioBatch{.source = core::Source::self}), "self: audio");
}

}  // namespace
}  // namespace tindrel::recognition
