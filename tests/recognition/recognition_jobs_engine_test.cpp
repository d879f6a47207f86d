// Every recognition job end to end on the real engine: the seeded test model loaded into the
// model slot from its file, espeak-ng speech in real WAV files and batches, real temporary files,
// and several turns of one job in worker processes of this program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/worker_policy.h"
#include "recognition/model_loading.h"
#include "recognition/recognition_jobs.h"
#include "recognition/turn_pool.h"
#include "recognition/turn_recognition.h"
#include "recognition_jobs_fixtures.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "timed_fakes.h"
#include "whisper_test_support.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using core::ProcessingStage;
using testing::expect_heard;
using testing::RecordedEvents;
using testing::seconds_of;

// Batches and turns are placed at this wall-clock second, so results are expected from 500
// upwards. A job that returned offsets within the audio, such as 1.2 instead of 501.2, would fall
// below the lower bound of expect_heard.
constexpr double ORIGIN = 500.0;

// Members are built in the order they are declared, which the model file, the speech and the media
// folder rely on to exist before tmp. GoogleTest makes a fresh fixture for each test, so the
// recorded events start empty, while the process-wide model slot carries over from one test to the
// next.
class RecognitionJobsEngine : public ::testing::Test {
protected:
    // Runs once the members exist, since context() reads the model path and the event recorder.
    // Doing it before each test also puts the real model back after a test that left a scripted
    // one in the slot.
    void SetUp() override { testing::serve_model_on_one_thread(context()); }

    // Each call builds a new context, but all of them report into the same recorder. Both ids are
    // set because a speaker plan is sent only when a job id and a dialog id are present.
    RecognitionJobContext context() {
        return RecognitionJobContext{.model = {.model_size = "tiny"},
                                     .job_id = "engine-job",
                                     .dialog_id = 9,
                                     .events = events.sink(),
                                     .model_path = model_file};
    }

    // The speech as a 16 kHz file of its own.
    fs::path speech_file(const std::vector<float>& samples, const std::string& name) {
        // Speech goes into media, apart from the temporary folder whose left-over WAV files the
        // tests count.
        const fs::path path = media / name;
        testing::write_speech_wav(path, samples);
        return path;
    }

    static core::AudioBatch speech_batch(const std::vector<float>& samples, core::Source source,
                                         const std::string& device) {
        // The batch begins at ORIGIN and ends at ORIGIN plus its sample count divided by 16000, so
        // the expected range of the results follows from the samples alone.
        return testing::speech_batch(samples, source, device, ORIGIN);
    }

    // Made before TMPDIR moves: the model and the speech outlive each test's temporary folder.
    const fs::path model_file = testing::test_whisper_model("f16");
    const std::vector<float>& short_speech = testing::spoken(testing::SHORT_SPEECH);
    const std::vector<float>& longer_speech = testing::long_speech();
    tindrel::testing::TempDir media;
    testing::PrivateTemporaryFolder tmp;
    RecordedEvents events;
};

TEST_F(RecognitionJobsEngine, ASelfBatchIsRecognisedFromItsTemporaryWav) {
    const core::AudioBatch batch = speech_batch(short_speech, core::Source::self, "mic");
    // A self batch gives one result and a remote batch a list of them. std::get throws if the job
    // returns the other alternative, which fails the test at this point.
    const auto result = std::get<core::TranscriptionResult>(transcribe_batch(batch, context()));
    expect_heard({result}, batch.started_at, batch.ended_at);
    ASSERT_EQ(events.turn_results().size(), 1u);
    // Whole records are compared, so the result that was sent and the one that was returned must
    // agree in each compared field, not just in the text.
    EXPECT_EQ(events.turn_results()[0].result, result);
    EXPECT_EQ(events.stages().back(), std::make_pair(ProcessingStage::done, std::int64_t{100}));
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

TEST_F(RecognitionJobsEngine, ARemoteBatchIsCutByTheSpeakerAnalysisAndEachTurnRecognised) {
    const core::AudioBatch batch = speech_batch(short_speech, core::Source::remote, "call");
    // One worker keeps the turns in this process, where they use the model that SetUp put into the
    // slot.
    const tindrel::testing::ScopedEnv one_worker(core::TRANSCRIPTION_WORKERS_ENV, "1");
    const auto results = std::get<std::vector<core::TranscriptionResult>>(transcribe_batch(batch, context()));
    expect_heard(results, batch.started_at, batch.ended_at);
    std::vector<core::TranscriptionResult> sent;
    for (const core::TranscribedTurnResult& turn : events.turn_results()) sent.push_back(turn.result);
    // There must be one event for each returned result, in the same order, with nothing sent twice
    // or left out.
    EXPECT_EQ(sent, results);

    // The analysis found the speech and cut it, and the turns' voices went out as a plan first.
    const std::vector<core::ProcessingProgress> progress = events.progress();
    const auto cutting = std::find_if(progress.begin(), progress.end(), [](const core::ProcessingProgress& p) {
        return p.stage == ProcessingStage::turn_cutting;
    });
    // An ASSERT, because the next line dereferences the iterator and must not be reached with
    // end().
    ASSERT_NE(cutting, progress.end());
    EXPECT_NE(cutting->detail, "0 turns");
    const auto plans = events.plans();
    ASSERT_EQ(plans.size(), 1u);
    // The plan goes out before recognition, so its entries carry a voice cluster but no text yet.
    for (const core::TranscriptionResult& planned : plans[0].cluster_results) {
        EXPECT_TRUE(planned.text.empty());
        EXPECT_TRUE(planned.local_cluster_id.has_value());
    }
    const std::vector<RecognitionEvent> all = events.all();
    // The first event that is not progress must be the plan, which puts it ahead of all turn
    // results. Exactly one plan was asserted above, so the search finds an event and the
    // dereference is valid.
    EXPECT_TRUE(std::holds_alternative<core::SpeakerAssignmentPlan>(
        *std::find_if(all.begin(), all.end(), [](const RecognitionEvent& event) {
            return !std::holds_alternative<core::ProcessingProgress>(event);
        })));

    // The analysis reports in its band up to 45, then recognition from 45 to 100, never going back.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().stage, ProcessingStage::speech_scan);
    EXPECT_EQ(progress.front().percent, 0);
    EXPECT_EQ(progress.back().stage, ProcessingStage::done);
    // Neighbours may share a percent but may not fall. A missing percent counts as -1, so losing
    // it after a reported value fails as well.
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_LE(progress[i - 1].percent.value_or(-1), progress[i].percent.value_or(-1)) << i;
        EXPECT_EQ(progress[i].label, "remote: call");
    }
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

TEST_F(RecognitionJobsEngine, AnImportedTurnIsCutFromItsFileAndRecognised) {
    const fs::path file = speech_file(short_speech, "call.wav");
    const double length = seconds_of(short_speech);
    // The same span is given twice: 0 to length inside the file, and ORIGIN to ORIGIN plus length
    // on the wall clock. The result is checked against the second.
    const core::SpeakerTurn turn = testing::file_turn(file.string(), 0.0, length, 1, ORIGIN);
    const TurnJobPlace place{.label = "call.wav", .file_index = 0, .turn_index = 1, .total_turns = 1};
    const core::TranscriptionResult result = transcribe_turn_job(turn, place, context());
    expect_heard({result}, ORIGIN, ORIGIN + length);
    EXPECT_EQ(result.local_cluster_id, 1);
    // With one turn in total the percent goes straight from 45 to 95. No done stage follows here,
    // unlike in the batch jobs.
    EXPECT_EQ(events.stages(), (std::vector<std::pair<ProcessingStage, std::int64_t>>{
                                   {ProcessingStage::transcribing, 45}, {ProcessingStage::transcribing, 95}}));
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

TEST_F(RecognitionJobsEngine, AWholeFileIsDecodedIntoTimedWordsAndAttributed) {
    const std::vector<float>& speech = short_speech;
    const fs::path file = speech_file(speech, "call.wav");
    const double length = seconds_of(speech);
    // The two turns meet in the middle of the file, so the decoded words have to be shared out
    // between clusters 1 and 2 by their times. The number of utterances is left open, and the last
    // detail only has to match the number returned.
    const std::vector<core::SpeakerTurn> turns = {testing::file_turn(file.string(), 0.0, length / 2, 1, ORIGIN),
                                                  testing::file_turn(file.string(), length / 2, length, 2, ORIGIN)};
    const auto results = transcribe_attributed_media_job(turns, "call.wav", length, context());
    expect_heard(results, ORIGIN, ORIGIN + length);
    EXPECT_EQ(events.progress().back().detail, std::to_string(results.size()) + " utterances");
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

TEST_F(RecognitionJobsEngine, ALongFileIsDecodedInWindowsAndAttributed) {
    const std::vector<float>& speech = longer_speech;
    const fs::path file = speech_file(speech, "long.wav");
    const double length = seconds_of(speech);
    const std::vector<core::SpeakerTurn> turns = {testing::file_turn(file.string(), 0.0, length, 3, ORIGIN)};
    // These window settings split the long speech into two chunks. The exact event count below
    // depends on that, so changing the settings or the speech can change the expected progress
    // too.
    const auto results = transcribe_attributed_chunks_job(turns, "long.wav", length, 28.0, 1.0, context());
    expect_heard(results, ORIGIN, ORIGIN + length);
    // One turn spans the whole file, so results from both windows must carry its cluster.
    for (const auto& result : results) EXPECT_EQ(result.local_cluster_id, 3);
    const auto progress = events.progress();
    ASSERT_EQ(progress.size(), 4u);  // 0 of 2 windows, 1 of 2, 2 of 2, done
    EXPECT_EQ(progress[2].detail, "2/2 chunks");
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

TEST_F(RecognitionJobsEngine, ALiveBatchIsWrittenOnceDecodedAndAttributed) {
    const std::vector<float>& speech = short_speech;
    const double length = seconds_of(speech);
    const core::AudioBatch batch = speech_batch(speech, core::Source::remote, "call");
    // The first turn starts at 499.8, before the batch audio begins at 500. Results must still not
    // start before ORIGIN, and the second turn takes over halfway through.
    const std::vector<core::SpeakerTurn> turns = {testing::remote_turn(ORIGIN - 0.2, ORIGIN + length / 2, 1),
                                                  testing::remote_turn(ORIGIN + length / 2, ORIGIN + length, 2)};
    const auto results = transcribe_live_attributed_job(batch, turns, "", context());
    expect_heard(results, ORIGIN, ORIGIN + length);
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

TEST_F(RecognitionJobsEngine, SeveralTurnsOfOneJobAreRecognisedInWorkerProcessesAsHere) {
    const fs::path file = speech_file(longer_speech, "long.wav");
    std::vector<core::SpeakerTurn> turns;
    // The turns cover 0 to 3.5, 4 to 7.5 and 8 to 11.5 seconds. Each has its index as its cluster,
    // so a result delivered in the wrong place can be recognised later.
    for (int i = 0; i < 3; ++i) turns.push_back(testing::file_turn(file.string(), 4.0 * i, 4.0 * i + 3.5, i, ORIGIN));

    // The reference run is called on the spot, so its one-worker setting ends with the lambda,
    // before two workers are asked for.
    const auto here = [&] {
        const tindrel::testing::ScopedEnv one_worker(core::TRANSCRIPTION_WORKERS_ENV, "1");
        RecognitionJobContext job = context();
        // An empty sink keeps this run out of the recorder, so the event checks at the end see the
        // pooled run alone.
        job.events = {};
        return transcribe_turns(turns, job);
    }();

    // This process's slot now answers otherwise: only the workers' own models can give `here`.
    process_model_slot().put(WhisperModelKey{.model_size = "tiny"},
                             std::make_shared<testing::ScriptedWhisperModel>(testing::reply({})));
    const tindrel::testing::ScopedEnv two_workers(core::TRANSCRIPTION_WORKERS_ENV, "2");
    const tindrel::testing::ScopedEnv unsafe(core::ALLOW_UNSAFE_WORKERS_ENV, "1");
    // Checked before the run, so that a setup without a pool stops here and is not mistaken for a
    // difference in the recognised text.
    ASSERT_EQ(nested_pool_worker_count(context(), turns.size()), 2);
    const auto pooled = transcribe_turns(turns, context());
    ASSERT_EQ(pooled.size(), 3u);
    for (std::size_t i = 0; i < pooled.size(); ++i) {
        // Without this check two empty texts would count as a match.
        EXPECT_FALSE(here[i].text.empty()) << i;
        EXPECT_EQ(pooled[i].text, here[i].text) << i;
        EXPECT_EQ(pooled[i].started_at, here[i].started_at) << i;
        EXPECT_EQ(pooled[i].local_cluster_id, static_cast<std::int64_t>(i));
    }
    // Only the job reports, in turn order; the pool is gone when it returns.
    EXPECT_EQ(events.stages(), (std::vector<std::pair<ProcessingStage, std::int64_t>>{
                                   {ProcessingStage::transcribing, 45},
                                   {ProcessingStage::transcribing, 62},
                                   {ProcessingStage::transcribing, 78},
                                   {ProcessingStage::transcribing, 95},
                                   {ProcessingStage::done, 100}}));
    EXPECT_EQ(events.turn_results().size(), 3u);
    EXPECT_TRUE(testing::child_processes().empty());
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

TEST_F(RecognitionJobsEngine, ATurnThatFailsInTheWorkerPoolFailsTheJobAfterTheOthers) {
    const fs::path file = speech_file(short_speech, "call.wav");
    const fs::path stereo = media / "stereo.wav";
    // The two-channel file is used by the middle turn, so a turn that fails stands between two
    // that can be recognised.
    testing::write_position_wav(stereo, 16000, 16000, 2);
    const std::vector<core::SpeakerTurn> turns = {testing::file_turn(file.string(), 0.0, 1.0, 1, ORIGIN),
                                                  testing::file_turn(stereo.string(), 0.0, 1.0, 2, ORIGIN),
                                                  testing::file_turn(file.string(), 1.0, 2.0, 3, ORIGIN)};
    const tindrel::testing::ScopedEnv two_workers(core::TRANSCRIPTION_WORKERS_ENV, "2");
    const tindrel::testing::ScopedEnv unsafe(core::ALLOW_UNSAFE_WORKERS_ENV, "1");
    // The error arises in a worker process, yet its message has to reach the caller of the job
    // unchanged.
    EXPECT_EQ(testing::error_text<std::runtime_error>([&] { transcribe_turns(turns, context()); }),
              "Referenced audio has an unexpected WAV format.");
    // The turns on either side of the failing one report no result either.
    EXPECT_TRUE(events.turn_results().empty());
    EXPECT_TRUE(testing::child_processes().empty());
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

TEST_F(RecognitionJobsEngine, AWorkerKilledDuringItsTurnBreaksThePoolAndFailsTheJobWithNoWorkerLeft) {
    const fs::path file = speech_file(short_speech, "call.wav");
    std::vector<core::SpeakerTurn> turns;
    for (int i = 0; i < 3; ++i) turns.push_back(testing::file_turn(file.string(), 0.5 * i, 0.5 * i + 1.0, i, ORIGIN));
    // The special device name marks the turn during which its worker is killed. The other two
    // turns keep the ordinary name.
    turns[1].device_name = testing::KILLED_WORKER_DEVICE;
    const tindrel::testing::ScopedEnv two_workers(core::TRANSCRIPTION_WORKERS_ENV, "2");
    const tindrel::testing::ScopedEnv unsafe(core::ALLOW_UNSAFE_WORKERS_ENV, "1");
    // A killed worker cannot send back an exception of its own, so the pool's error is expected
    // here, not a turn's.
    EXPECT_THROW(transcribe_turns(turns, context()), core::BrokenPoolError);
    // The job reported its start and nothing after it: no result of a job that failed.
    EXPECT_EQ(events.stages(), (std::vector<std::pair<ProcessingStage, std::int64_t>>{
                                   {ProcessingStage::transcribing, 45}}));
    EXPECT_TRUE(events.turn_results().empty());
    // The broken pool kills its other workers in the background: none of them outlives that.
    for (const int pid : testing::child_processes()) EXPECT_TRUE(tindrel::testing::wait_until_gone(pid)) << pid;
}

}  // namespace
}  // namespace tindrel::recognition
