// The media import service over a real worker process of the program: analyses come back with
// their events in the queue, one bad file does not stop the next, a stopped or never started
// service answers at once, and a worker killed in the middle of an analysis breaks only its own
// service and leaves no temporary file behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/record_codec.h"
#include "core/worker_folder.h"
#include "media_fixtures.h"
#include "recognition/media/media_import_service.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "support/self_spawn.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using core::ProcessingProgress;
using core::ProcessingStage;
using testing::MediaEnvironment;
using ::testing::HasSubstr;

// Drives the media import service with worker processes started from TINDREL_EXECUTABLE and checks
// futures, events and temporary WAV files together. A MediaEnvironment is made before the service,
// so that the worker inherits its TMPDIR; then request() records go to submit_analysis().
// wait_for() polls a future and drains events into a vector, which progress_of() filters by job
// id. Ended catches the `done` call, and start_two_jobs() brings a service to the point where one
// job runs and another waits, ready to be killed or stopped. The holder test does its work only in
// a second copy of this test program, and reports to its parent through a ready file.
MediaImportServiceOptions program_worker(std::optional<std::string> backend = "legacy") {
    MediaImportServiceOptions options;
    options.diarization_backend = std::move(backend);
    options.worker.executable = TINDREL_EXECUTABLE;
    return options;
}

// Dialog 3 and file index 1 are the same for each job, so only job_id tells the events of two jobs
// apart. relative_path is the bare file name, which is why a failure warning starts with
// "notes.mp3: ". The backend, the plan and the audio file are left unset.
MediaAnalysisRequest request(const fs::path& file, const std::string& job_id) {
    return {.media_path = file,
            .relative_path = file.filename().string(),
            .timeline_started_at = 1000.0,
            .timeline_offset_seconds = 0.0,
            .job_id = job_id,
            .dialog_id = 3,
            .file_index = 1};
}

// Waits (bounded: a hung service fails the test instead of hanging it) for the analysis, draining
// the events meanwhile as the window's timer does.
MediaFileAnalysis wait_for(MediaImportService& service, const MediaAnalysisFuture& future,
                           std::vector<RecognitionEvent>& events) {
    // A steady clock, so that a change of the system time cannot move the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // The 20 ms wait is also the pause between two drains; it returns early once the analysis is
    // ready.
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the analysis did not end");
        for (RecognitionEvent& event : service.drain_events()) events.push_back(std::move(event));
    }
    // get() throws what the job failed with; the caller then gets the exception and the last drain
    // below does not run.
    MediaFileAnalysis analysis = future.get();
    // The worker sends every event before the job's end.
    for (RecognitionEvent& event : service.drain_events()) events.push_back(std::move(event));
    return analysis;
}

// Keeps the order of arrival and leaves out other kinds of event and other jobs. The result is
// empty when the job reported nothing, so a caller needs at least one record before it uses
// front() or back().
std::vector<ProcessingProgress> progress_of(const std::vector<RecognitionEvent>& events, const std::string& job_id) {
    std::vector<ProcessingProgress> out;
    for (const RecognitionEvent& event : events)
        if (const auto* record = std::get_if<ProcessingProgress>(&event); record && record->job_id == job_id)
            out.push_back(*record);
    return out;
}

// Set once the service has called a job's `done`.
struct Ended {
    // A promise cannot be copied, a shared pointer to it can. The callback holds its own copy, so
    // the promise stays alive when the Ended is moved into another place or goes away before the
    // service calls back.
    std::shared_ptr<std::promise<std::thread::id>> called = std::make_shared<std::promise<std::thread::id>>();
    // Taken from `called`, which therefore has to be declared first. A shared future lets the
    // const wait() be called more than once.
    std::shared_future<std::thread::id> heard = called->get_future().share();

    // Good for one job only: set_value throws when the promise already has a value, so a second
    // call of the same callback would not pass as a normal end.
    MediaAnalysisDone callback() const {
        return [called = called](const MediaAnalysisFuture& analysis) {
            // Asks without waiting: the result has to be there already when `done` is called, so
            // that a callback can take it without blocking.
            EXPECT_EQ(analysis.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            called->set_value(std::this_thread::get_id());
        };
    }
    // Waits (bounded) for the call; the thread it came on.
    std::thread::id wait() const {
        if (heard.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            throw std::runtime_error("the service never said that the job ended");
        }
        // The id lets a test check which thread the service calls back on.
        return heard.get();
    }
};

// A long analysis under way and a short one waiting behind it, with the events drained until
// the long one has reported `stage` with some work done.
struct TwoJobs {
    Ended running_ended;
    Ended waiting_ended;
    MediaAnalysisFuture running;
    MediaAnalysisFuture waiting;
    // Holds the events of both jobs in one vector; tests pass it on to wait_for(), which appends
    // to it.
    std::vector<RecognitionEvent> events{};
};

// Submits the three-minute recording first, so that the short file has to wait behind it for the
// single worker. Throws when the stage is not reached within two minutes or the long job ends too
// early; otherwise the caller can interrupt at a known point.
TwoJobs start_two_jobs(MediaImportService& service, const testing::MediaSet& media, ProcessingStage stage) {
    TwoJobs jobs;
    jobs.running = service.submit_analysis(request(media.long_speech_ogg, "media-long"), jobs.running_ended.callback());
    jobs.waiting = service.submit_analysis(request(media.speech_flac, "media-next"), jobs.waiting_ended.callback());
    const auto reached = [&] {
        for (const ProcessingProgress& record : progress_of(jobs.events, "media-long")) {
            // For extracting, the first record is enough. Any other stage has to show finished
            // units: a voiceprint_windows record with 0 completed units only announces the stage,
            // one with 1 proves that work is being done.
            if (record.stage == stage && (stage == ProcessingStage::extracting || record.completed_units > 0)) return true;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!reached()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the analysis never got under way");
        // Also the pause between two drains. A long job that is already over leaves nothing to
        // interrupt, and the tests would then check the wrong thing, so this is an error.
        if (jobs.running.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
            throw std::runtime_error("the analysis ended before it could be interrupted");
        }
        for (RecognitionEvent& event : service.drain_events()) jobs.events.push_back(std::move(event));
    }
    return jobs;
}

// Constructing a service starts no worker: there are no process ids, and the calls need neither
// media files nor a MediaEnvironment.
TEST(MediaImportService, ANeverStartedServiceDrainsNothingAndStopsAtOnce) {
    MediaImportService service(program_worker());
    EXPECT_TRUE(service.drain_events().empty());
    service.stop();
    // The arguments of a forced stop, after a plain one: stopping twice has to be harmless too.
    service.stop(false, true);
    EXPECT_FALSE(service.started());
    EXPECT_TRUE(service.worker_pids().empty());
}

// The runtime's device, compute type and device index win over options.model, so "cpu" gives way
// to "cuda". Its model size "small" is not taken over: the service keeps "parakeet".
TEST(MediaImportService, ARuntimeReplacesTheRecognitionFields) {
    MediaImportServiceOptions options;
    options.model.device = "cpu";
    options.runtime = WhisperRuntime{
        .model = {.model_size = "small", .device = "cuda", .compute_type = "float16", .device_index = 1}};
    const MediaImportService service(options);
    EXPECT_EQ(service.model.model_size, "parakeet");
    EXPECT_EQ(service.model.device, "cuda");
    EXPECT_EQ(service.model.compute_type, "float16");
    EXPECT_EQ(service.model.device_index, 1);
    // Without options or a runtime the defaults show, and the backend stays unset instead of
    // becoming an empty name.
    const MediaImportService plain;
    EXPECT_EQ(plain.model.device, "cpu");
    EXPECT_EQ(plain.model.compute_type, "int8");
    EXPECT_FALSE(plain.diarization_backend);
}

TEST(MediaImportService, FilesAreAnalysedInTurnWithTheirEventsAndABadOneDoesNotStopTheNext) {
    MediaEnvironment env;
    const testing::MediaSet& media = env.media();
    MediaImportService service(program_worker());
    // The bad file goes first, so that the good one has to get past its failure. It is submitted
    // without a callback, which is optional.
    const MediaAnalysisFuture bad = service.submit_analysis(request(media.text_mp3, "media-bad"));
    const Ended good_ended;
    const MediaAnalysisFuture good = service.submit_analysis(request(media.speech_ogg, "media-good"), good_ended.callback());
    std::vector<RecognitionEvent> events;
    // Events of the second job may already arrive during this wait. Both waits fill the same
    // vector, and the checks below separate the jobs by id.
    const MediaFileAnalysis failed = wait_for(service, bad, events);
    const MediaFileAnalysis analysed = wait_for(service, good, events);
    // Two files do not bring a second process; they share one worker.
    ASSERT_EQ(service.worker_pids().size(), 1U);

    // An unreadable file is a result and not an exception: get() returned normally, with "failed"
    // as the backend and the reason as the only warning.
    EXPECT_EQ(failed.diarization_backend, "failed");
    ASSERT_EQ(failed.warnings.size(), 1U);
    // The warning joins the relative path, a Russian phrase for "could not extract" and the label
    // of the track, here "Audio 1".
    EXPECT_THAT(failed.warnings[0], HasSubstr("notes.mp3: не удалось извлечь Audio 1: "));
    EXPECT_EQ(progress_of(events, "media-bad").back().stage, ProcessingStage::failed);

    // `done` comes on a thread of the service, not on the submitting one, so a callback that
    // touches the submitter's state has to hand the work over.
    EXPECT_NE(good_ended.wait(), std::this_thread::get_id());
    EXPECT_EQ(analysed.diarization_backend, "legacy");
    ASSERT_FALSE(analysed.turns.empty());
    ASSERT_TRUE(analysed.temporary_audio_path);
    EXPECT_TRUE(fs::exists(*analysed.temporary_audio_path));
    // The turns point into the temporary WAV, so whoever receives the analysis must keep that file
    // until the turns have been used, and delete it afterwards.
    EXPECT_EQ(analysed.turns[0].audio_path, analysed.temporary_audio_path);
    const std::vector<ProcessingProgress> progress = progress_of(events, "media-good");
    ASSERT_GE(progress.size(), 3U);
    EXPECT_EQ(progress.front().stage, ProcessingStage::extracting);
    EXPECT_EQ(progress.back().stage, ProcessingStage::turn_cutting);
    // Cutting the turns is the last step of the analysis and stands at 45 percent; an analysis
    // does not report 100 here.
    EXPECT_EQ(progress.back().percent, 45);
    // Takes the first plan among the events of both jobs. That it belongs to the good file shows
    // that the failed one sent no plan before it.
    const auto plan = std::find_if(events.begin(), events.end(), [](const RecognitionEvent& event) {
        return std::holds_alternative<core::SpeakerAssignmentPlan>(event);
    });
    ASSERT_NE(plan, events.end());
    EXPECT_EQ(std::get<core::SpeakerAssignmentPlan>(*plan).job_id, "media-good");
    EXPECT_EQ(std::get<core::SpeakerAssignmentPlan>(*plan).dialog_id, 3);

    service.stop();
    EXPECT_TRUE(service.drain_events().empty());
    // The good file's WAV is still the receiver's to remove after the stop. The count of 0 then
    // also shows that the failed job left nothing.
    fs::remove(*analysed.temporary_audio_path);
    EXPECT_EQ(env.import_wavs(), 0U);
}

// The request names no backend, so "community" can reach the worker only from the service's
// options. The strict variable is set before the service starts its worker, because a process gets
// its environment when it starts.
TEST(MediaImportService, TheServicesBackendReachesTheWorker) {
    MediaEnvironment env;
    tindrel::testing::ScopedEnv strict(DIARIZATION_STRICT_VARIABLE, "on");
    MediaImportService service(program_worker("community"));
    std::vector<RecognitionEvent> events;
    const MediaFileAnalysis analysis =
        wait_for(service, service.submit_analysis(request(env.media().speech_flac, "media-1")), events);
    EXPECT_EQ(analysis.diarization_backend, "failed");
    ASSERT_EQ(analysis.warnings.size(), 1U);
    EXPECT_THAT(analysis.warnings[0], HasSubstr("Community-1 runtime is not installed."));
    EXPECT_EQ(env.import_wavs(), 0U);
}

TEST(MediaImportService, AWorkerKilledMidAnalysisFailsItsJobAndLeavesNoFile) {
    MediaEnvironment env;
    const testing::MediaSet& media = env.media();
    MediaImportService service(program_worker());
    // Killed once the audio is extracted and windows are being embedded.
    TwoJobs jobs = start_two_jobs(service, media, ProcessingStage::voiceprint_windows);
    EXPECT_EQ(env.import_wavs(), 2U);  // the running job's, and the one made for the waiting job
    // Read before the kill, so that the process can still be looked for afterwards.
    const std::vector<pid_t> pids = service.worker_pids();
    ASSERT_EQ(pids.size(), 1U);
    // SIGKILL cannot be caught, so the worker has no chance to delete its files; that is left to
    // the service's side.
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);

    // The waiting job breaks with the running one although it never began, unlike in a forced
    // stop, where it counts as cancelled.
    EXPECT_THROW(jobs.running.get(), core::BrokenPoolError);
    EXPECT_THROW(jobs.waiting.get(), core::BrokenPoolError);
    // A broken service refuses new work at the call itself instead of handing out a future that
    // fails later.
    EXPECT_THROW(service.submit_analysis(request(media.speech_flac, "media-later")), core::BrokenPoolError);
    EXPECT_TRUE(tindrel::testing::wait_until_gone(pids[0]));
    // Both jobs' files went before the service said that they ended.
    jobs.running_ended.wait();
    jobs.waiting_ended.wait();
    // Counted only after both callbacks; a failed future alone does not say that the files are
    // gone.
    EXPECT_EQ(env.import_wavs(), 0U);

    // The window's way on: a new service.
    MediaImportService next(program_worker());
    const MediaFileAnalysis analysis =
        wait_for(next, next.submit_analysis(request(media.speech_flac, "media-again")), jobs.events);
    ASSERT_FALSE(analysis.turns.empty());
    fs::remove(*analysis.temporary_audio_path);
    next.stop();
    // The broken service is stopped after its successor has worked and stopped, which must neither
    // throw nor hang.
    service.stop();
}

TEST(MediaImportService, AForcedStopEndsTheRunningAndTheWaitingJob) {
    MediaEnvironment env;
    const testing::MediaSet& media = env.media();
    MediaImportService service(program_worker());
    // The first extracting record is enough here, so the stop falls early, when the audio may
    // still be being written.
    TwoJobs jobs = start_two_jobs(service, media, ProcessingStage::extracting);
    const std::vector<pid_t> pids = service.worker_pids();
    ASSERT_EQ(pids.size(), 1U);
    service.stop(false, true);
    EXPECT_FALSE(service.started());
    // Events not drained before the stop are dropped and do not show up later.
    EXPECT_TRUE(service.drain_events().empty());
    // The two jobs end differently: the waiting one never began and is cancelled, the running one
    // lost its process and reports a broken pool.
    EXPECT_THROW(jobs.waiting.get(), core::CancelledError);
    EXPECT_THROW(jobs.running.get(), core::BrokenPoolError);
    EXPECT_TRUE(tindrel::testing::wait_until_gone(pids[0]));
    jobs.running_ended.wait();
    jobs.waiting_ended.wait();
    EXPECT_EQ(env.import_wavs(), 0U);
    // A later start builds a new pool.
    const MediaFileAnalysis analysis =
        wait_for(service, service.submit_analysis(request(media.silence_wav, "media-quiet")), jobs.events);
    EXPECT_TRUE(analysis.turns.empty());
    service.stop();
    // Nothing was removed by hand before this count: a file without turns leaves no WAV, whereas
    // the speech files above had to be cleaned up.
    EXPECT_EQ(env.import_wavs(), 0U);
}

// Told by the test below where to say that it holds a kept import WAV, and whether to end then.
constexpr const char* HOLDER_READY_ENV = "TINDREL_TEST_IMPORT_HOLDER_READY";
// Only its presence counts; the holder does not look at the value.
constexpr const char* HOLDER_ENDS_ENV = "TINDREL_TEST_IMPORT_HOLDER_ENDS";

// Started by the test below as a program of its own: imports a file and keeps its audio, as the
// window does until it has recognised the turns; then it ends, or waits to be killed.
TEST(MediaImportHolder, KeepsAnImportedFilesAudio) {
    const char* ready = std::getenv(HOLDER_READY_ENV);
    // In an ordinary run of all tests the variable is unset, and without this skip the test would
    // import a file and then sleep for two minutes.
    if (ready == nullptr) GTEST_SKIP() << "runs only as the import holder of another test";
    // No MediaEnvironment here: the temporary folder and the other settings come from the parent
    // test, which looks for the kept audio in its own folder.
    MediaImportService service(program_worker());
    std::vector<RecognitionEvent> events;
    const MediaFileAnalysis analysis =
        wait_for(service, service.submit_analysis(request(testing::media_set().speech_flac, "held")), events);
    ASSERT_TRUE(analysis.temporary_audio_path);
    // The path is written under another name first and then renamed. The parent polls for the
    // final name, so it can never read a half-written path. The unnamed stream closes at the end
    // of this statement, before the rename.
    std::ofstream(std::string(ready) + ".tmp") << *analysis.temporary_audio_path;
    fs::rename(std::string(ready) + ".tmp", ready);
    // Ends normally without removing the WAV, so that the parent can check that the program's own
    // end does it.
    if (std::getenv(HOLDER_ENDS_ENV) != nullptr) return;
    std::this_thread::sleep_for(std::chrono::seconds(120));
    FAIL() << "the holder was not killed";
}

// Runs the holder twice, first killed and then ending by itself. Both times the whole folder of
// the kept audio has to be gone at the end: an ended program clears it itself, a killed one leaves
// it to the next service that starts.
TEST(MediaImportService, KeptAudioGoesWhenItsProgramEndsOrAtTheNextStartWhenTheProgramWasKilled) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        // A fresh temporary folder for each round, so that leftovers of the killed holder cannot
        // change the count of the other one.
        MediaEnvironment env;
        const fs::path ready = env.temp_folder() / "ready";
        std::vector<std::string> holder_env{std::string(HOLDER_READY_ENV) + "=" + ready.string()};
        if (!killed) holder_env.push_back(std::string(HOLDER_ENDS_ENV) + "=1");
        const auto holder =
            tindrel::testing::start_this_test_program("MediaImportHolder.KeepsAnImportedFilesAudio", holder_env);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!fs::exists(ready)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the holder never kept its audio";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The kept audio lies in a folder that carries the holder's process id.
        const fs::path kept = tindrel::testing::read_file(ready);
        // The WAV lies two levels down, as temporary folder, worker folder, file; hence the parent
        // of the parent.
        EXPECT_EQ(kept.parent_path().parent_path(), env.temp_folder());
        EXPECT_EQ(core::worker_folder_owner(kept.parent_path().filename().string()), holder->pid());
        if (killed) {
            ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
            // The next service must not start before the holder is really gone, since the folder
            // is left over only once the process in its name has ended.
            holder->wait();
            EXPECT_TRUE(fs::exists(kept)) << "a killed program cannot clean up";
            MediaImportService next(program_worker());
            // No job is submitted: starting alone has to clear the dead holder's folder.
            next.start();
            next.stop();
        } else {
            EXPECT_TRUE(holder->wait().success());
        }
        EXPECT_FALSE(fs::exists(kept.parent_path()));
        EXPECT_EQ(env.import_wavs(), 0U);
    }
}

TEST(MediaImportService, KeptAudioLiesInAFolderOfThisProcessMadeAgainWhenItWasRemoved) {
    MediaEnvironment env;
    const testing::MediaSet& media = env.media();
    MediaImportService service(program_worker());
    std::vector<RecognitionEvent> events;
    const MediaFileAnalysis first =
        wait_for(service, service.submit_analysis(request(media.speech_flac, "a")), events);
    const fs::path folder = fs::path(first.temporary_audio_path.value()).parent_path();
    EXPECT_EQ(folder.parent_path(), env.temp_folder());
    // The owner is the process that holds the service, this test program, and not the worker that
    // writes the audio.
    EXPECT_EQ(core::worker_folder_owner(folder.filename().string()), ::getpid());
    // Only the user may enter the folder, mode 0700, as it holds recorded speech. The mask drops
    // special bits such as set-group-id, which a parent folder can pass on.
    EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), fs::perms::owner_all);
    // Removed by someone else meanwhile: the next file gets a folder again.
    fs::remove_all(folder);
    const MediaFileAnalysis second =
        wait_for(service, service.submit_analysis(request(media.speech_flac, "b")), events);
    const fs::path again = fs::path(second.temporary_audio_path.value()).parent_path();
    EXPECT_EQ(core::worker_folder_owner(again.filename().string()), ::getpid());
    EXPECT_TRUE(fs::exists(*second.temporary_audio_path));
    // One and not two: the first WAV went with the removed folder.
    EXPECT_EQ(env.import_wavs(), 1U);
    fs::remove(*second.temporary_audio_path);
    service.stop();
}

// Turns a request into a message and back, without a worker. The values are picked to show losses:
// a Cyrillic path, a time with a fraction, 0.1, which has no exact binary form, and file index 0,
// which must not come back as unset.
TEST(MediaImportService, JobArgumentsCrossThePipeWhole) {
    const MediaAnalysisRequest full{.media_path = "/calls/Звонок.mkv",
                                    .relative_path = "calls/Звонок.mkv",
                                    .timeline_started_at = 1700000000.125,
                                    .timeline_offset_seconds = 0.1,
                                    .job_id = "media-9",
                                    .dialog_id = 4,
                                    .file_index = 0,
                                    .diarization_backend = "community",
                                    .audio_plan = AudioExtractionPlan{.stream_index = 2, .audio_ordinal = 1,
                                                                      .channel_index = 1, .label = "Audio 2 · R",
                                                                      .reason = "independent_stereo"},
                                    .audio_file = "/tmp/tindrel-import-a.wav"};
    const MediaAnalysisRequest back = media_analysis_request_from(media_analysis_arguments(full));
    // Compared field by field, so a field added to the request needs its own line here.
    EXPECT_EQ(back.media_path, full.media_path);
    EXPECT_EQ(back.relative_path, full.relative_path);
    EXPECT_EQ(back.timeline_started_at, full.timeline_started_at);
    EXPECT_EQ(back.timeline_offset_seconds, full.timeline_offset_seconds);
    EXPECT_EQ(back.job_id, full.job_id);
    EXPECT_EQ(back.dialog_id, full.dialog_id);
    EXPECT_EQ(back.file_index, full.file_index);
    EXPECT_EQ(back.diarization_backend, full.diarization_backend);
    EXPECT_EQ(back.audio_plan, full.audio_plan);
    EXPECT_EQ(back.audio_file, full.audio_file);
    const MediaAnalysisRequest bare =
        media_analysis_request_from(media_analysis_arguments({.media_path = "a.mp3", .relative_path = "a.mp3"}));
    // Fields that were never set have to stay unset and not turn into 0 or an empty text.
    EXPECT_FALSE(bare.job_id || bare.dialog_id || bare.file_index || bare.audio_plan || bare.audio_file);

    // Each case starts again from the full message, so that only one thing is wrong at a time.
    core::worker::Message broken = media_analysis_arguments(full);
    broken.erase("relative_path");
    EXPECT_THROW(media_analysis_request_from(broken), std::invalid_argument);
    broken = media_analysis_arguments(full);
    broken["dialog_id"] = "four";
    EXPECT_THROW(media_analysis_request_from(broken), std::invalid_argument);
    broken = media_analysis_arguments(full);
    broken["audio_plan"]["label"] = 5;
    // An error inside the nested plan comes from the record codec and has its own type, unlike a
    // missing or mistyped field of the request itself.
    EXPECT_THROW(media_analysis_request_from(broken), core::RecordCodecError);
}

}  // namespace
}  // namespace tindrel::recognition
