// The program's recognition jobs through the transcription service, in real worker processes of
// this test program: the generated Whisper test model on espeak-ng speech, and the stand-in
// NeMo-Speech program for Parakeet.

#include "recognition/transcription_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/errors.h"
#include "core/worker_policy.h"
#include "fake_nemo_speech.h"
#include "recognition_jobs_fixtures.h"
#include "service_test_support.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "timed_fakes.h"
#include "whisper_test_support.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using core::ProcessingStage;
using testing::expect_heard;
using testing::seconds_of;
using testing::ServiceTest;

constexpr double ORIGIN = 500.0;
using Stages = std::vector<std::pair<ProcessingStage, std::int64_t>>;

class ServiceEngineTest : public ServiceTest {
protected:
    // One worker means that jobs of a test share one process and run one after another. The tests
    // below lean on it: a stuck job keeps the next one queued, and the list of worker ids has one
    // entry.
    std::unique_ptr<TranscriptionService> whisper_service() const {
        return std::make_unique<TranscriptionService>(TranscriptionServiceSettings{
            .model = {.model_size = "tiny"}, .max_workers = 1, .model_path = model_file});
    }

    core::AudioBatch speech_batch(core::Source source, const std::string& device) const {
        return testing::speech_batch(short_speech, source, device, ORIGIN);
    }

    // The speech as a file of the test, and a turn of cluster 1 over all of it.
    core::SpeakerTurn speech_file_turn(const std::vector<float>& samples, const std::string& name) const {
        // The name alone decides the path, so two turns with the same name in one test share a
        // file.
        const fs::path path = files_ / name;
        testing::write_speech_wav(path, samples);
        // A turn carries two clocks: audio positions count from the start of the file, while its
        // start and end times count from ORIGIN. Two seconds of samples give audio 0 to 2 and
        // times 500 to 502.
        return testing::file_turn(path.string(), 0.0, seconds_of(samples), 1, ORIGIN);
    }

    // A turn whose file is a pipe nobody writes: its job stays in the middle of reading it.
    core::SpeakerTurn stuck_turn() const {
        const fs::path pipe = files_ / "still-recording.wav";
        // A test may ask for a second stuck turn, and mkfifo fails on a path that already exists.
        if (!fs::exists(pipe)) {
            EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        }
        // Opening a FIFO for reading blocks until something opens it for writing, so the 3 seconds
        // claimed here are never read.
        return testing::file_turn(pipe.string(), 0.0, 3.0, 1, ORIGIN);
    }

    // Drains until a progress event of the job has come.
    static void wait_for_progress(TranscriptionService& service, const std::string& job_id) {
        // Events drained here have left the service's queue. A test that compares a job's full
        // list of stages must therefore not wait this way first.
        testing::drain_until(service, [&](const std::vector<RecognitionEvent>& events) {
            for (const RecognitionEvent& event : events) {
                const auto* progress = std::get_if<core::ProcessingProgress>(&event);
                if (progress && progress->job_id == job_id) return true;
            }
            return false;
        });
    }

    // Made before TMPDIR moves: the model and the speech outlive the test's temporary folder.
    const fs::path model_file = testing::test_whisper_model("f16");
    // Members are initialised in the order of their declaration, so this one and the model above
    // it must stay above tmp.
    const std::vector<float>& short_speech = testing::spoken(testing::SHORT_SPEECH);
    // The workers' temporary files go here; their turns stay in the worker's own process.
    testing::PrivateTemporaryFolder tmp;
    tindrel::testing::ScopedEnv one_worker{core::TRANSCRIPTION_WORKERS_ENV, "1"};
    const TurnJobPlace place{.label = "call.wav", .file_index = 0, .turn_index = 1, .total_turns = 1};
};

// The progress stages of one job, and its per-turn results, as drained.
struct JobEvents {
    Stages stages;
    std::vector<core::TranscribedTurnResult> turns;
};

// Keeps the order of the queue, so comparing the stages also checks their sequence. Model load
// events match neither branch and are left out.
JobEvents events_of(const std::vector<RecognitionEvent>& events, const std::string& job_id) {
    JobEvents mine;
    for (const RecognitionEvent& event : events) {
        // An event without a percent is kept as -1, which cannot pass for a real value such as 45.
        if (const auto* progress = std::get_if<core::ProcessingProgress>(&event); progress && progress->job_id == job_id)
            mine.stages.emplace_back(progress->stage, progress->percent.value_or(-1));
        if (const auto* turn = std::get_if<core::TranscribedTurnResult>(&event); turn && turn->job_id == job_id)
            mine.turns.push_back(*turn);
    }
    return mine;
}

TEST_F(ServiceEngineTest, PerTurnJobsHearSpeechInTheServicesWorker) {
    auto service = whisper_service();
    // Waiting for the preload before the first submit puts its loading event at the front of the
    // queue, where it is looked for below.
    EXPECT_EQ(service->submit_model_preload().get().reason, "model preloaded on CPU");

    const core::AudioBatch batch = speech_batch(core::Source::self, "mic");
    // The answer is a variant: a batch of the own source holds one result, a remote one a list.
    // std::get throws if the other kind came back.
    const auto live = std::get<core::TranscriptionResult>(service->submit(batch, 9, "self-1").get());
    expect_heard({live}, batch.started_at, batch.ended_at);
    const core::SpeakerTurn turn = speech_file_turn(short_speech, "call.wav");
    const core::TranscriptionResult imported = service->submit_turn(turn, 9, "file-1", place).get();
    expect_heard({imported}, turn.started_at, turn.ended_at);
    EXPECT_EQ(imported.local_cluster_id, 1);

    // A job's events are on the queue before its answer.
    const std::vector<RecognitionEvent> events = service->drain_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<core::ModelLoadProgress>(events.front()).stage, "loading");
    const JobEvents self = events_of(events, "self-1");
    EXPECT_EQ(self.stages, (Stages{{ProcessingStage::transcribing, 45},
                                   {ProcessingStage::transcribing, 95},
                                   {ProcessingStage::done, 100}}));
    ASSERT_EQ(self.turns.size(), 1u);
    // A live batch counts as turn 1 of 1, and the event carries the same result as the future.
    EXPECT_EQ(self.turns[0], (core::TranscribedTurnResult{
                                 .job_id = "self-1", .dialog_id = 9, .result = live, .turn_index = 1, .total_turns = 1}));
    const JobEvents file = events_of(events, "file-1");
    // Unlike the live job, a turn job ends its stages at 95 and reports no done stage of its own.
    EXPECT_EQ(file.stages, (Stages{{ProcessingStage::transcribing, 45}, {ProcessingStage::transcribing, 95}}));
    ASSERT_EQ(file.turns.size(), 1u);
    EXPECT_EQ(file.turns[0].result, imported);
    EXPECT_EQ(file.turns[0].file_index, 0);
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

TEST_F(ServiceEngineTest, AttributedJobsHearSpeechInTheServicesWorker) {
    auto service = whisper_service();
    const double length = seconds_of(short_speech);
    const core::SpeakerTurn whole = speech_file_turn(short_speech, "call.wav");
    core::SpeakerTurn first = whole;
    core::SpeakerTurn second = whole;
    // Halves the file without a gap: for 4 seconds of speech the turns cover 0 to 2 and 2 to 4 in
    // the file, and 500 to 502 and 502 to 504 in time.
    first.audio_end_seconds = second.audio_start_seconds = length / 2;
    first.ended_at = second.started_at = ORIGIN + length / 2;
    second.local_cluster_id = 2;
    expect_heard(service->submit_attributed_media({first, second}, 9, "media-1", "call.wav", length).get(), ORIGIN,
                 ORIGIN + length);

    // A remote live batch: cut into turns, which then go with it to the live job.
    const core::AudioBatch batch = speech_batch(core::Source::remote, "call");
    const std::vector<core::SpeakerTurn> turns = service->submit_batch_analysis(batch, 9, "live-2").get();
    // Without this the loop below would pass on an empty list.
    ASSERT_FALSE(turns.empty());
    for (const core::SpeakerTurn& turn : turns) EXPECT_EQ(turn.source, core::Source::remote);
    expect_heard(service->submit_live_attributed(batch, turns, 9, "live-2", "remote: call").get(), ORIGIN,
                 ORIGIN + length);
    EXPECT_EQ(testing::temp_wav_count(tmp.path()), 0);
}

TEST_F(ServiceEngineTest, ACancelledChunkJobEndsAfterItsCurrentWindow) {
    auto service = whisper_service();
    const std::vector<float>& speech = testing::long_speech();  // two windows and more
    const core::SpeakerTurn turn = speech_file_turn(speech, "long.wav");
    auto chunks = service->submit_attributed_chunks({turn}, 9, "long-1", "long.wav", seconds_of(speech));
    wait_for_progress(*service, "long-1");  // the job has started on its windows

    // Answers true only while the job still runs, because a chunk job's cancel event is dropped
    // when it ends. That is why the speech must last for several windows.
    EXPECT_TRUE(service->cancel_attributed_chunks("long-1"));
    EXPECT_THROW(chunks.get(), core::CancelledError);
    EXPECT_FALSE(service->has_chunk_cancel_event("long-1"));
    // The worker goes on serving.
    expect_heard({service->submit_turn(speech_file_turn(short_speech, "call.wav"), 9, "file-1", place).get()}, ORIGIN,
                 ORIGIN + seconds_of(short_speech));
}

TEST_F(ServiceEngineTest, AWorkerKilledDuringATurnBreaksThePoolAndANewServiceHearsAgain) {
    auto service = whisper_service();
    auto stuck = service->submit_turn(stuck_turn(), 9, "stuck-1", place);
    wait_for_progress(*service, "stuck-1");
    const std::vector<pid_t> pids = service->worker_pids();
    // The kill below needs exactly one process here, the one known to be reading the pipe.
    ASSERT_EQ(pids.size(), 1u);

    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    EXPECT_THROW(stuck.get(), core::BrokenPoolError);
    // The running job failed through its future; on a pool already broken, the submit itself
    // throws and there is no future to ask.
    EXPECT_THROW(service->submit_turn(stuck_turn(), 9, "stuck-2", place), core::BrokenPoolError);

    service->stop(false, true);
    service = whisper_service();
    const core::SpeakerTurn turn = speech_file_turn(short_speech, "call.wav");
    expect_heard({service->submit_turn(turn, 9, "file-1", place).get()}, turn.started_at, turn.ended_at);
}

TEST_F(ServiceEngineTest, AForcedStopDuringATurnFailsItAndCancelsTheQueuedOne) {
    auto service = whisper_service();
    auto stuck = service->submit_turn(stuck_turn(), 9, "stuck-1", place);
    wait_for_progress(*service, "stuck-1");
    const pid_t worker = service->worker_pids().at(0);
    // The only worker is blocked on the pipe, so this job cannot start before the stop.
    auto queued = service->submit_turn(speech_file_turn(short_speech, "call.wav"), 9, "file-1", place);

    service->stop(false, true);
    // The two errors tell the jobs apart: one that never started is cancelled, while one that lost
    // its process reports a broken pool.
    EXPECT_THROW(queued.get(), core::CancelledError);
    EXPECT_THROW(stuck.get(), core::BrokenPoolError);
    EXPECT_TRUE(tindrel::testing::wait_until_gone(worker));
    EXPECT_TRUE(service->drain_events().empty());
}

TEST_F(ServiceEngineTest, StoppingAParakeetServiceEndsTheNemoSpeechProcessOfItsRunningJob) {
    testing::FakeNemoSpeech nemo;
    nemo.plan({{"sleep", 120}});
    // Both variables are declared before the service, so they are restored only after it has been
    // destroyed.
    const tindrel::testing::ScopedEnv binary{"TINDREL_PARAKEET_BINARY", nemo.executable().string()};
    const tindrel::testing::ScopedEnv model{"TINDREL_PARAKEET_MODEL_PATH", nemo.model().string()};
    TranscriptionService service({.model = {.model_size = "parakeet"}, .max_workers = 1});
    core::SpeakerTurn turn = testing::remote_turn(ORIGIN, ORIGIN + 1.0);
    turn.pcm_bytes = testing::constant_pcm(1.0, 16000);
    auto heard = service.submit_turn(turn, 9, "parakeet-1", place);
    // The cancel event is there as soon as the submit returns, before the program has started.
    EXPECT_EQ(service.parakeet_cancel_event_count("parakeet-1"), 1u);

    // Once NeMo-Speech runs, the stop's cancel event ends it, and with it the job.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!nemo.record() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(nemo.record()) << "NeMo-Speech did not start";
    // This stop is not the forced one, so the job ends by its cancel event, with a cancelled error
    // instead of a broken pool.
    service.stop(false, false);
    EXPECT_THROW(heard.get(), core::CancelledError);
    EXPECT_TRUE(tindrel::testing::wait_until_gone(nemo.record().value()["pid"].get<pid_t>()));
    // Counted after the job has ended, when its temporary entries must be gone.
    EXPECT_EQ(tmp.count("tindrel-parakeet-"), 0);
}

}  // namespace
}  // namespace tindrel::recognition
