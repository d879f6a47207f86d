// The analysis of one imported media file in this process, on media the tests make: turns that
// reference the kept WAV, activities, events and speaker plans, the choice of the diarization
// backend, and every way a file can fail without stopping the next one.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/constants.h"
#include "core/errors.h"
#include "media_fixtures.h"
#include "recognition/internal/media_turns.h"
#include "recognition/media/audio_extraction.h"
#include "recognition/media/audio_streams.h"
#include "recognition/media/media_analysis.h"
#include "speakers/speaker_turn_analyzer.h"
#include "speakers/speech_regions.h"
#include "support/scoped_env.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using core::ProcessingProgress;
using core::ProcessingStage;
using testing::MediaEnvironment;
using tindrel::testing::ScopedEnv;
using ::testing::HasSubstr;

// Runs analyze_media_file on real media files and checks both the result it returns and the events
// it sends to a sink. The fixture supplies the media, a temporary folder and a ready request; a
// test changes the request fields it is about and reads the returned MediaFileAnalysis, where a
// failed import shows up as a warning and the backend "failed", while cancellation is thrown. An
// analysis that finds turns leaves its WAV on disk, so the tests remove it, and the checks that
// count leftover import WAVs depend on that. The last test needs no media and gives hand-made
// turns to the internal helpers.
constexpr double STARTED_AT = 1'700'000'000.0;
// Added to STARTED_AT it puts second 0 of the file at 1700000012.5 on the timeline. A value other
// than zero shows an offset that was dropped or added twice.
constexpr double OFFSET = 12.5;
// Matched as a part of a longer warning, because the text follows the relative path when strict
// mode fails the file.
constexpr const char* NOT_INSTALLED = "Community-1 runtime is not installed.";

// Keeps a copy of the events an analysis sends, in order of arrival. The sink captures this object
// by address, so a Recorded must stay in place and outlive the analysis that uses its sink.
struct Recorded {
    std::vector<RecognitionEvent> events;
    EventSink sink() {
        return [this](const RecognitionEvent& event) { events.push_back(event); };
    }
    // Picks the progress records out of the mixed event list and keeps their order, so index 0 is
    // the first progress reported even if other kinds of event came between.
    std::vector<ProcessingProgress> progress() const {
        std::vector<ProcessingProgress> out;
        for (const RecognitionEvent& event : events)
            if (const auto* record = std::get_if<ProcessingProgress>(&event)) out.push_back(*record);
        return out;
    }
    // Filters the same list for speaker plans; an empty result means that no plan was sent,
    // whatever progress there was.
    std::vector<core::SpeakerAssignmentPlan> plans() const {
        std::vector<core::SpeakerAssignmentPlan> out;
        for (const RecognitionEvent& event : events)
            if (const auto* record = std::get_if<core::SpeakerAssignmentPlan>(&event)) out.push_back(*record);
        return out;
    }
};

// Members are built in the order written and destroyed in reverse: the environment has to come
// first because media refers into it, and the two variables are put back before it goes.
class MediaAnalysis : public ::testing::Test {
protected:
    MediaEnvironment env;
    const testing::MediaSet& media = env.media();
    // Both backend variables start without a value, so a setting in the developer's shell cannot
    // change which backend a test gets.
    ScopedEnv backend_{DIARIZATION_BACKEND_VARIABLE, std::nullopt};
    ScopedEnv strict_{DIARIZATION_STRICT_VARIABLE, std::nullopt};

    // Names the built-in backend by default, which keeps tests that are not about the choice
    // independent of the variables. Pass std::nullopt to let the environment decide. The job and
    // dialog ids are both set, so progress and plans are sent unless a test resets one.
    MediaAnalysisRequest request(const fs::path& file, std::optional<std::string> backend = "legacy") const {
        return {.media_path = file,
                .relative_path = "calls/" + file.filename().string(),
                .timeline_started_at = STARTED_AT,
                .timeline_offset_seconds = OFFSET,
                .job_id = "media-1",
                .dialog_id = 7,
                .file_index = 2,
                .diarization_backend = std::move(backend)};
    }

    // States the whole shape of a failed result: no turns, no duration, no WAV path, no model
    // revision, and the reason in the last warning behind the relative path.
    void expect_failed(const MediaFileAnalysis& analysis, const std::string& says) const {
        EXPECT_EQ(analysis.diarization_backend, "failed");
        EXPECT_TRUE(analysis.turns.empty());
        EXPECT_EQ(analysis.duration_seconds, 0.0);
        EXPECT_FALSE(analysis.temporary_audio_path);
        EXPECT_TRUE(analysis.speaker_activities.empty());
        EXPECT_FALSE(analysis.diarization_model_revision);
        // Stops this helper before back() is called on an empty vector; the calling test still
        // goes on.
        ASSERT_FALSE(analysis.warnings.empty());
        EXPECT_TRUE(analysis.warnings.back().starts_with(analysis.relative_path + ": ")) << analysis.warnings.back();
        EXPECT_THAT(analysis.warnings.back(), HasSubstr(says));
        // Counts over the whole environment, so a caller must first have removed the WAVs kept by
        // its earlier successful analyses.
        EXPECT_EQ(env.import_wavs(), 0U);
    }
};

// Follows one successful import from end to end: the kept WAV, the turns, the activities, the
// progress and the plan. The expected turns are computed here a second time from the kept WAV
// instead of being written down as numbers.
TEST_F(MediaAnalysis, SpeechGivesTurnsThatReferenceTheKeptWavOnTheTimeline) {
    Recorded recorded;
    const MediaFileAnalysis analysis = analyze_media_file(request(media.speech_mp3), recorded.sink());
    // The moment of the file's first sample, 1700000000 + 12.5; a turn that starts 2 s into the
    // audio has started_at 1700000014.5.
    const double origin = STARTED_AT + OFFSET;

    EXPECT_EQ(analysis.media_path, media.speech_mp3.string());
    EXPECT_EQ(analysis.relative_path, "calls/speech.mp3");
    EXPECT_EQ(analysis.job_id, "media-1");
    EXPECT_EQ(analysis.diarization_backend, "legacy");
    EXPECT_EQ(analysis.diarization_model_revision, "speaker-turn-analyzer-v1");
    EXPECT_TRUE(analysis.warnings.empty());
    // MP3 coding may pad the sound a little, so the length is compared with the source WAV within
    // a tenth of a second.
    EXPECT_NEAR(analysis.duration_seconds, read_wav_pcm(media.speech_wav).duration_seconds, 0.1);
    ASSERT_TRUE(analysis.temporary_audio_path);
    const fs::path wav = *analysis.temporary_audio_path;
    EXPECT_EQ(wav.parent_path(), env.temp_folder());
    // Exact on purpose: the reported duration is that of the kept WAV, not the one the MP3 states.
    EXPECT_EQ(read_wav_pcm(wav).duration_seconds, analysis.duration_seconds);

    ASSERT_FALSE(analysis.turns.empty());
    // Turns without a cluster give no activities, so they are counted apart for the check on the
    // activities further down.
    std::size_t clustered = 0;
    for (const core::SpeakerTurn& turn : analysis.turns) {
        EXPECT_TRUE(turn.pcm_bytes.empty());
        EXPECT_EQ(turn.source, core::Source::remote);
        EXPECT_EQ(turn.device_name, "media:calls/speech.mp3");
        EXPECT_EQ(turn.audio_path, wav.string());
        EXPECT_GE(turn.started_at, origin);
        // Doubles near 1.7e9 lie about 2.4e-7 apart, so a turn that ends with the file may miss
        // the sum by a rounding step; the slack covers that.
        EXPECT_LE(turn.ended_at, origin + analysis.duration_seconds + 1e-6);
        // The position within the WAV is the timeline position less the origin, for example
        // 1700000014.5 - 1700000012.5 = 2.0.
        EXPECT_DOUBLE_EQ(*turn.audio_start_seconds, turn.started_at - origin);
        EXPECT_DOUBLE_EQ(*turn.audio_end_seconds, turn.ended_at - origin);
        if (turn.local_cluster_id) ++clustered;
    }
    // The analysis reads the kept file's samples where they lie: the built-in analysis of what
    // read_wav_pcm reads from it gives the very same turns.
    speakers::SpeakerTurnAnalyzerOptions options;
    // The comparison has to use the speech finder for media as well; other regions would cut other
    // turns, and the exact comparisons would fail.
    options.speech_region_finder = [](std::span<const std::uint8_t> pcm, int rate, int width) {
        return speakers::find_media_speech_regions(pcm, rate, width);
    };
    // Origin, source and device name are the ones the import uses, so the times can be compared
    // without any tolerance.
    const std::vector<core::SpeakerTurn> expected = speakers::SpeakerTurnAnalyzer(std::move(options))
        .analyze(read_wav_pcm(wav).pcm_bytes, core::SAMPLE_RATE, core::Source::remote, origin,
                 "media:calls/speech.mp3");
    // Must stop the test on a mismatch, since the loop indexes both vectors by the size of one.
    ASSERT_EQ(analysis.turns.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(analysis.turns[i].started_at, expected[i].started_at);
        EXPECT_EQ(analysis.turns[i].ended_at, expected[i].ended_at);
        EXPECT_EQ(analysis.turns[i].local_cluster_id, expected[i].local_cluster_id);
        EXPECT_EQ(analysis.turns[i].speaker_voiceprint, expected[i].speaker_voiceprint);
        EXPECT_EQ(analysis.turns[i].clustering_voiceprint, expected[i].clustering_voiceprint);
    }
    // A clustered turn is listed twice, first in the plain half and then in the exclusive one:
    // with 3 clustered turns there are 6 activities, and indexes 3 to 5 are exclusive.
    ASSERT_EQ(analysis.speaker_activities.size(), 2 * clustered);
    for (std::size_t i = 0; i < analysis.speaker_activities.size(); ++i) {
        EXPECT_EQ(analysis.speaker_activities[i].is_exclusive, i >= clustered);
        EXPECT_EQ(analysis.speaker_activities[i].backend, "legacy");
    }

    const std::vector<ProcessingProgress> progress = recorded.progress();
    // Guards the fixed indexes below: two extraction records come first, and the analysis adds at
    // least two more.
    ASSERT_GE(progress.size(), 4U);
    EXPECT_EQ(progress[0].stage, ProcessingStage::extracting);
    EXPECT_EQ(progress[0].percent, 0);
    EXPECT_EQ(progress[1].stage, ProcessingStage::extracting);
    EXPECT_EQ(progress[1].completed_units, 1);
    EXPECT_EQ(progress[1].percent, 10);
    // Holds the percent of the record before, so the loop proves that progress never goes
    // backwards from one stage to the next.
    std::int64_t last = 0;
    for (const ProcessingProgress& record : progress) {
        EXPECT_EQ(record.job_id, "media-1");
        EXPECT_EQ(record.kind, core::ProcessingKind::media_import);
        EXPECT_EQ(record.label, "calls/speech.mp3");
        ASSERT_TRUE(record.percent);
        EXPECT_GE(*record.percent, last) << core::to_text(record.stage);
        // A successful analysis stays at or below 45 percent; only the start of the scale belongs
        // to this step.
        EXPECT_LE(*record.percent, 45);
        last = *record.percent;
    }
    // The unit counts of a progress record are compared as signed numbers, so the size is
    // converted once here.
    const auto turns = static_cast<std::int64_t>(analysis.turns.size());
    EXPECT_EQ(progress.back().stage, ProcessingStage::turn_cutting);
    EXPECT_EQ(progress.back().completed_units, turns);
    EXPECT_EQ(progress.back().total_units, turns);
    EXPECT_EQ(progress.back().detail, std::to_string(turns) + " turns");
    const std::vector<core::SpeakerAssignmentPlan> plans = recorded.plans();
    // One file gives exactly one plan, however many turns it has.
    ASSERT_EQ(plans.size(), 1U);
    EXPECT_EQ(plans[0].job_id, "media-1");
    EXPECT_EQ(plans[0].dialog_id, 7);
    EXPECT_EQ(plans[0].kind, core::ProcessingKind::media_import);
    EXPECT_FALSE(plans[0].cluster_results.empty());
    // The result names the WAV but does not own it, so whoever receives the analysis has to delete
    // the file.
    fs::remove(wav);
}

// Resets one id at a time. Without a job id nothing is sent, not even a plan, although the dialog
// id is still there; without a dialog id the progress stays and only the plan is left out. The
// turns are found all the same.
TEST_F(MediaAnalysis, EventsNeedAJobIdAndPlansADialogToo) {
    MediaAnalysisRequest without_job = request(media.speech_ogg);
    without_job.job_id.reset();
    Recorded none;
    const MediaFileAnalysis quiet = analyze_media_file(without_job, none.sink());
    EXPECT_FALSE(quiet.turns.empty());
    EXPECT_TRUE(none.events.empty());

    MediaAnalysisRequest without_dialog = request(media.speech_ogg);
    without_dialog.dialog_id.reset();
    Recorded progress_only;
    const MediaFileAnalysis planless = analyze_media_file(without_dialog, progress_only.sink());
    EXPECT_FALSE(progress_only.progress().empty());
    EXPECT_TRUE(progress_only.plans().empty());
    // Both analyses found speech and kept a WAV of their own, so both files are removed.
    for (const MediaFileAnalysis* analysis : {&quiet, &planless}) fs::remove(*analysis->temporary_audio_path);
}

// Runs one file through combinations of argument, variable and strict flag. An argument that is
// missing or empty gives way to the variable, and with neither the choice is automatic. A missing
// Community-1 runtime means a warning and the built-in analysis, or a failed file when strict is
// on.
TEST_F(MediaAnalysis, TheBackendComesFromTheArgumentElseTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> argument;
        std::optional<std::string> variable;
        std::optional<std::string> strict;
        const char* backend;  // of the result
        const char* warning;  // within the one warning, or nullptr for none
    };
    // Stray spaces and capitals are part of the input on purpose: "LEGACY " selects legacy, "
    // Fast" is reported as fast, and " YES" turns strict on.
    const Case cases[] = {
        {"variable in capitals", std::nullopt, "LEGACY ", std::nullopt, "legacy", nullptr},
        {"an unknown word", std::nullopt, "fast", std::nullopt, "failed", "calls/speech.flac: Unknown diarization backend: fast"},
        {"an empty argument reads the variable", "", " Fast", std::nullopt, "failed", "Unknown diarization backend: fast"},
        {"the argument wins", "community", "fast", std::nullopt, "legacy",
         "calls/speech.flac: Community-1 недоступен, использован резервный алгоритм: Community-1 runtime is not installed."},
        {"automatic without a runtime", std::nullopt, std::nullopt, "no", "legacy", "Community-1 недоступен"},
        {"strict", "community", std::nullopt, " YES", "failed", NOT_INSTALLED},
        {"strict, automatic", "auto", std::nullopt, "1", "failed", NOT_INSTALLED},
        {"strict does not touch the built-in analysis", "legacy", std::nullopt, "true", "legacy", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both variables are set for each row, also to no value, so nothing carries over from the
        // row before.
        backend_.set(c.variable);
        strict_.set(c.strict);
        const MediaFileAnalysis analysis = analyze_media_file(request(media.speech_flac, c.argument));
        EXPECT_EQ(analysis.diarization_backend, c.backend);
        if (c.warning) {
            ASSERT_EQ(analysis.warnings.size(), 1U);
            EXPECT_THAT(analysis.warnings[0], HasSubstr(c.warning));
        } else {
            EXPECT_TRUE(analysis.warnings.empty());
        }
        // Compared as a std::string because == on two char pointers would compare addresses. A row
        // that expects "failed" must name a warning, as expect_failed builds a string from it.
        if (std::string(c.backend) == "failed") {
            expect_failed(analysis, c.warning);
        } else {
            EXPECT_EQ(analysis.diarization_model_revision, "speaker-turn-analyzer-v1");
            EXPECT_FALSE(analysis.turns.empty());
            // Without this the next failing row would count this WAV as a leftover.
            fs::remove(*analysis.temporary_audio_path);
        }
    }
}

// Community-1 is announced before it is known to be missing, so its step appears in the progress
// even though the built-in analysis does the work. Records 0 and 1 belong to the extraction, which
// makes this one the third.
TEST_F(MediaAnalysis, CommunityStepsReportBeforeTheFallback) {
    Recorded recorded;
    const MediaFileAnalysis analysis = analyze_media_file(request(media.speech_flac, "community"), recorded.sink());
    const std::vector<ProcessingProgress> progress = recorded.progress();
    ASSERT_GE(progress.size(), 3U);
    EXPECT_EQ(progress[2].stage, ProcessingStage::speech_scan);
    EXPECT_EQ(progress[2].percent, 10);
    EXPECT_EQ(progress[2].detail, "Community-1 speaker diarization");
    fs::remove(*analysis.temporary_audio_path);
}

// Good and bad files take turns within one process, so a failure that left something behind would
// show in a later row.
TEST_F(MediaAnalysis, EveryFileIsImportedOrSaysWhyNotAndTheNextOneGoesOn) {
    struct Case {
        fs::path file;
        const char* fails_with;  // nullptr: imported with turns
        bool in_part = false;    // imported, with a warning that the file ends early
    };
    const Case cases[] = {
        {media.speech_m4a, nullptr},
        {media.empty_mp3, "не удалось извлечь Audio 1: "},
        {media.speech_ogg, nullptr},
        {media.text_mp3, "Invalid data found when processing input"},
        {media.two_streams_mkv, nullptr},  // its first audio stream, the speech
        {media.video_only_mp4, "matches no streams"},
        {media.mp3_named_wav, nullptr},
        {media.cut_m4a, "moov atom not found"},
        {media.cut_mp3, nullptr, true},  // its header still states the whole length
        {media.silence_wav, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const MediaFileAnalysis analysis = analyze_media_file(request(c.file));
        // Rows with an expected message end here; the checks below are for files that were
        // imported.
        if (c.fails_with) {
            expect_failed(analysis, c.fails_with);
            continue;
        }
        EXPECT_EQ(analysis.diarization_backend, "legacy");
        // A file that ends early is still a success: it has turns and a WAV, and the warning tells
        // how much was extracted.
        if (c.in_part) {
            ASSERT_EQ(analysis.warnings.size(), 1U);
            EXPECT_THAT(analysis.warnings[0], HasSubstr(analysis.relative_path + ": извлечено только "));
        } else {
            EXPECT_TRUE(analysis.warnings.empty());
        }
        // Silence is a success without turns. There is nothing for a WAV to back up, so it is
        // deleted and no path is returned.
        if (c.file == media.silence_wav) {
            EXPECT_TRUE(analysis.turns.empty());
            EXPECT_FALSE(analysis.temporary_audio_path);
            EXPECT_EQ(env.import_wavs(), 0U);
        } else {
            EXPECT_FALSE(analysis.turns.empty());
            ASSERT_TRUE(analysis.temporary_audio_path);
            EXPECT_TRUE(fs::exists(*analysis.temporary_audio_path));
            fs::remove(*analysis.temporary_audio_path);
        }
    }
}

// The FLAC has one stream, so index 5 matches nothing. The message carries the label given in the
// plan, here "Audio 6 · mono", which shows that it is not made up from the file.
TEST_F(MediaAnalysis, AStreamThatCannotBeExtractedFailsWithThePlansLabel) {
    Recorded recorded;
    MediaAnalysisRequest missing_stream = request(media.speech_flac);
    missing_stream.audio_plan = AudioExtractionPlan{.stream_index = 5, .label = "Audio 6 · mono"};
    const MediaFileAnalysis analysis = analyze_media_file(missing_stream, recorded.sink());
    expect_failed(analysis, "не удалось извлечь Audio 6 · mono: ");
    const std::vector<ProcessingProgress> progress = recorded.progress();
    // Only the start of the extraction and the failure are reported; no analysis step follows.
    ASSERT_EQ(progress.size(), 2U);
    EXPECT_EQ(progress[1].stage, ProcessingStage::failed);
    // A failed file counts as finished, 1 of 1 and 100 percent, so a job's progress does not hang
    // on it.
    EXPECT_EQ(progress[1].percent, 100);
    EXPECT_EQ(progress[1].completed_units, 1);
    EXPECT_EQ(progress[1].total_units, 1);
    ASSERT_TRUE(progress[1].detail);
    // The event carries the bare reason, and the warning is the same text behind the relative
    // path.
    EXPECT_EQ(analysis.warnings.back(), "calls/speech.flac: " + *progress[1].detail);
}

// Makes one request for each channel plan of the same file. As the voices do not overlap in time,
// turns from a mixed or swapped channel would break the order checked below.
TEST_F(MediaAnalysis, TheTwoChannelsOfASplitStereoFileAreAnalysedApart) {
    const std::vector<AudioExtractionPlan> plans =
        plan_audio_extractions(probe_media_audio_streams(media.stereo_flac), false, true);
    ASSERT_EQ(plans.size(), 2U);
    std::vector<MediaFileAnalysis> analyses;
    for (const AudioExtractionPlan& plan : plans) {
        MediaAnalysisRequest channel = request(media.stereo_flac);
        channel.audio_plan = plan;
        analyses.push_back(analyze_media_file(channel));
        // Stops before back() and front() are called on an empty list of turns.
        ASSERT_FALSE(analyses.back().turns.empty()) << plan.label;
    }
    // Voice A speaks on the left from 0 s, voice B on the right from 4.5 s.
    EXPECT_LT(analyses[0].turns.back().audio_end_seconds.value(), analyses[1].turns.front().audio_start_seconds.value());
    // The right voice is delayed by 4.5 s; half a second is left for a turn that begins slightly
    // early.
    EXPECT_GT(analyses[1].turns.front().audio_start_seconds.value(), 4.0);
    EXPECT_NE(analyses[0].temporary_audio_path, analyses[1].temporary_audio_path);
    for (const MediaFileAnalysis& analysis : analyses) fs::remove(*analysis.temporary_audio_path);
}

// With 0 the very first question is answered with cancel; with 3 three questions pass and the
// fourth cancels, which reaches a later point of the work. The counter starts anew each round, and
// the empty sink shows that events are not needed.
TEST_F(MediaAnalysis, ACancelledAnalysisRaisesAndLeavesNoWav) {
    for (int allowed : {0, 3}) {
        int asked = 0;
        EXPECT_THROW(analyze_media_file(request(media.speech_flac), {}, [&] { return ++asked > allowed; }),
                     core::CancelledError);
        EXPECT_EQ(env.import_wavs(), 0U);
    }
}

// Covers the three outcomes for a WAV made by the caller: filled when there is speech, deleted
// after silence, and deleted after a failed extraction.
TEST_F(MediaAnalysis, AFileGivenByTheCallerIsFilledAndRemovedWhenThereAreNoTurns) {
    for (const fs::path& file : {media.speech_wav, media.silence_wav, media.video_only_mp4}) {
        SCOPED_TRACE(file.filename().string());
        // Owned by this loop round, so a filled file is removed when the round ends; the count
        // after the loop relies on it.
        internal::OwnedTemporaryFile given = create_import_wav();
        MediaAnalysisRequest with_file = request(file);
        with_file.audio_file = given.path();
        const MediaFileAnalysis analysis = analyze_media_file(with_file);
        if (analysis.turns.empty()) {
            EXPECT_FALSE(fs::exists(given.path()));
        } else {
            EXPECT_EQ(analysis.temporary_audio_path, given.path().string());
            EXPECT_GT(read_wav_pcm(given.path()).duration_seconds, 5.0);
        }
    }
    EXPECT_EQ(env.import_wavs(), 0U);
}

// Checks the two helpers on exact numbers. The first turn begins half a second before the origin
// used below, the second has no cluster, and the third has no samples to drop.
TEST(MediaTurns, ActivitiesListClusteredTurnsTwiceAndReferencesNeverStartBeforeZero) {
    std::vector<core::SpeakerTurn> turns{
        {.source = core::Source::remote, .started_at = 99.5, .ended_at = 101.0, .pcm_bytes = {1, 2}, .local_cluster_id = 1},
        {.source = core::Source::remote, .started_at = 101.0, .ended_at = 102.0, .pcm_bytes = {3, 4}},
        {.source = core::Source::remote, .started_at = 102.0, .ended_at = 104.25, .local_cluster_id = 2},
    };
    const std::vector<core::SpeakerActivity> activities = internal::legacy_speaker_activities(turns);
    const auto activity = [](double start, double end, std::int64_t cluster, bool exclusive) {
        return core::SpeakerActivity{.started_at = start, .ended_at = end, .local_cluster_id = cluster,
                                     .is_exclusive = exclusive, .backend = "legacy",
                                     .model_revision = "speaker-turn-analyzer-v1"};
    };
    // The turn without a cluster is missing from both halves, and the plain entries all come
    // before the exclusive ones.
    EXPECT_EQ(activities, (std::vector<core::SpeakerActivity>{activity(99.5, 101.0, 1, false),
                                                             activity(102.0, 104.25, 2, false),
                                                             activity(99.5, 101.0, 1, true),
                                                             activity(102.0, 104.25, 2, true)}));

    // With the origin at 100.0 the first turn would start at 99.5 - 100.0 = -0.5 and is held at
    // 0.0, while its end stays at 101.0 - 100.0 = 1.0.
    internal::make_turn_references(turns, "/tmp/tindrel-import-x.wav", 100.0);
    EXPECT_EQ(turns[0].audio_start_seconds, 0.0);
    EXPECT_EQ(turns[0].audio_end_seconds, 1.0);
    EXPECT_EQ(turns[2].audio_start_seconds, 2.0);
    EXPECT_EQ(turns[2].audio_end_seconds, 4.25);
    // From here on the turns refer to the WAV by path and seconds; the samples are dropped from
    // the turn without a cluster too.
    for (const core::SpeakerTurn& turn : turns) {
        EXPECT_TRUE(turn.pcm_bytes.empty());
        EXPECT_EQ(turn.audio_path, "/tmp/tindrel-import-x.wav");
    }
}

}  // namespace
}  // namespace tindrel::recognition
