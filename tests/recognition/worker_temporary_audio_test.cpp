// Recorded audio never outlives the worker that holds it: every way a recognition worker can end
// leaves no tindrel-*.wav behind, and a start sweeps what workers of ended processes left.
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include "core/child_process.h"
#include "core/errors.h"
#include "core/worker_folder.h"
#include "core/worker_policy.h"
#include "recognition/turn_pool.h"
#include "recognition/turn_recognition.h"
#include "recognition_jobs_fixtures.h"
#include "service_test_support.h"
#include "support/processes.h"
#include "support/scoped_env.h"
#include "timed_fakes.h"

namespace tindrel::recognition {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every recording WAV and window cut anywhere below the folder.
int audio_files_below(const fs::path& folder) {
    // Errors go into ec instead of being thrown. If the folder is missing or cannot be opened, the
    // iterator is already at its end and the count is 0. If an entry vanishes while a worker
    // cleans up, the walk stops with the count so far, so callers that need an exact number poll
    // or wait first.
    int count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Both ends of the name must match. A worker's folder, such as
        // tindrel-recognition-<pid>-abc123, has the prefix but not the .wav ending, so it is
        // walked into but not counted.
        if (name.starts_with("tindrel-") && name.ends_with(".wav")) ++count;
    }
    return count;
}

// Waits a bounded time for the folder to hold nothing at all.
bool empties_within(const fs::path& folder, std::chrono::milliseconds limit) {
    // The steady clock keeps the deadline right even if the system time is changed during the
    // wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    // This is stricter than counting recordings: an empty worker folder left behind also keeps the
    // parent from being empty. The folder itself must exist, because this form of is_empty throws
    // when it does not.
    while (!fs::is_empty(folder)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Gives each test its own parent folder for the workers' temporary folders, so the counts see only
// what that test's workers wrote.
class WorkerTemporaryAudio : public testing::ServiceTest {
protected:
    // Builds a service on the scripted worker kind with temporary_ as the parent folder. The
    // caller owns the service, and resetting the pointer is how the tests end its life before they
    // look at the folder.
    std::unique_ptr<TranscriptionService> service(int workers = 1) {
        return std::make_unique<TranscriptionService>(
            TranscriptionServiceSettings{.model = {.model_size = "small"}, .max_workers = workers},
            TranscriptionWorkerOptions{.kind = testing::SCRIPTED_WORKER_KIND,
                                       .temporary_folder_parent = temporary_.path()});
    }

    // Outlives the services, since those are locals of the test bodies and are destroyed before
    // the fixture's members.
    tindrel::testing::TempDir temporary_;
};

TEST_F(WorkerTemporaryAudio, NoRecordingIsLeftHoweverAWorkerEnds) {
    using Ending = std::function<void(TranscriptionService&, int pid)>;
    // The two signals hit the worker process from outside, while the last ending goes through the
    // service. SIGKILL cannot be caught, so in that case the worker has no chance to remove its
    // own files.
    const std::pair<const char*, Ending> endings[] = {
        {"SIGKILL", [](TranscriptionService&, int pid) { ::kill(pid, SIGKILL); }},
        {"SIGTERM", [](TranscriptionService&, int pid) { ::kill(pid, SIGTERM); }},
        {"stop(false, true)", [](TranscriptionService& s, int) { s.stop(false, true); }},
    };
    // Two kinds of job times three endings gives six runs, each with a new service and a new job
    // id.
    for (const bool chunks : {false, true}) {
        for (const auto& [ending, end] : endings) {
            const std::string what = std::string(ending) + (chunks ? " during a chunk job" : " during a job");
            auto recognition = service();
            const std::string job_id = "hold-audio:" + fresh_path("never").string();
            const auto future =
                chunks ? recognition->submit_attributed_chunks({testing::small_turn({1, 2})}, 1, job_id)
                       : recognition->submit_attributed_media({testing::small_turn({1, 2})}, 1, job_id);
            // The job must have reached a worker before it is ended. With one worker configured,
            // the first process id is the one that holds the audio.
            const int pid = testing::wait_until_running(*recognition).at(0);
            // Proves that there is something to clean up. Without these two files, the empty
            // folder checked at the end would say nothing about the ending.
            EXPECT_EQ(audio_files_below(temporary_.path()), 2) << what;
            end(*recognition, pid);
            // A stop sets the job's cancel event before it tears the pool down, so the job may end
            // cancelled first; a worker that dies fails it with the broken pool.
            try {
                future.get();
                ADD_FAILURE() << what << ": the job did not fail";
            } catch (const core::BrokenPoolError&) {
            } catch (const core::CancelledError&) {
                // Cancellation is accepted for the stop alone. If a signal produced it, the
                // comparison fails and names the ending.
                EXPECT_EQ(std::string(ending), "stop(false, true)") << what;
            }
            // The order matters: the service is destroyed first, then stops running in the
            // background are waited for, and only then is the folder checked. Checking earlier
            // would race with the teardown.
            recognition.reset();
            EXPECT_TRUE(core::wait_for_background_stops(30s)) << what;
            EXPECT_TRUE(empties_within(temporary_.path(), 5s))
                << what << ": " << audio_files_below(temporary_.path()) << " recordings left";
        }
    }
}

TEST_F(WorkerTemporaryAudio, NoRecordingIsLeftWhenAWorkerIsKilledDuringItsNestedTurnPool) {
    // Declared before the service, so the variable is set before any worker starts and is restored
    // after the service is gone.
    const tindrel::testing::ScopedEnv unsafe(core::ALLOW_UNSAFE_WORKERS_ENV, "1");
    auto recognition = service();
    const auto future = recognition->submit_attributed_media({testing::small_turn({1})}, 1, "nested-hold");
    const int pid = testing::wait_until_running(*recognition).at(0);
    const auto until = std::chrono::steady_clock::now() + 60s;
    // A running worker does not mean that its nested pool has written its audio yet, so the count
    // is polled for up to 60 seconds.
    while (audio_files_below(temporary_.path()) < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    // Stops the test here if the two files did not appear, because killing the worker earlier
    // would not exercise the nested pool.
    ASSERT_EQ(audio_files_below(temporary_.path()), 2);
    ::kill(pid, SIGKILL);
    EXPECT_THROW(future.get(), core::BrokenPoolError);
    recognition.reset();
    EXPECT_TRUE(core::wait_for_background_stops(30s));
    // The killed worker cannot tidy up after itself, so its folder may disappear a little later;
    // hence the polling, with 10 seconds allowed.
    EXPECT_TRUE(empties_within(temporary_.path(), 10s))
        << audio_files_below(temporary_.path()) << " recordings left";
}

TEST_F(WorkerTemporaryAudio, NoRecordingIsLeftByTheHealthyWorkersABrokenTurnPoolTearsDown) {
    const testing::PrivateTemporaryFolder tmp;  // the folder of this process's own temporary files
    const tindrel::testing::ScopedEnv unsafe(core::ALLOW_UNSAFE_WORKERS_ENV, "1");
    // The sizes agree with each other: 3200 bytes are 1600 samples of 16 bits, which at 16000 Hz
    // last 0.1 seconds, the value of ended_at.
    core::SpeakerTurn held{.source = core::Source::remote,
                           .ended_at = 0.1,
                           .sample_rate = 16000,
                           .pcm_bytes = core::PcmBytes(3200, 1),
                           .device_name = testing::HOLDING_WORKER_DEVICE};
    core::SpeakerTurn killed = held;
    killed.device_name = testing::KILLED_WORKER_DEVICE;
    const RecognitionJobContext context{.model = {.model_size = "small"}, .decode_threads = 4};
    // The pool is run directly from this process, without a service. The turn whose worker dies
    // sits between two that hold theirs, so the failure comes while other workers still have
    // audio. Four threads for three turns keep the thread limit from being what narrows the pool.
    EXPECT_THROW(parallel_transcribe_turns({held, killed, held}, context), core::BrokenPoolError);
    EXPECT_TRUE(core::wait_for_background_stops(30s));
    EXPECT_TRUE(empties_within(tmp.path(), 10s)) << audio_files_below(tmp.path()) << " recordings left";
}

TEST_F(WorkerTemporaryAudio, ANestedPoolNeverHasMoreWorkersThanItsJobHasThreads) {
    const tindrel::testing::ScopedEnv unsafe(core::ALLOW_UNSAFE_WORKERS_ENV, "1");
    const tindrel::testing::ScopedEnv cap(core::TRANSCRIPTION_WORKERS_ENV, "2");  // the policy gives 2
    // The expected count is the smallest of the policy's 2, the job's threads and its turns. With
    // 8 threads and 8 turns the policy decides, giving 2; 1 thread gives 1, and so does 1 turn. No
    // thread count means no limit from that side.
    const struct {
        std::optional<int> threads;
        std::size_t turns;
        int workers;
    } cases[] = {{std::nullopt, 8, 2}, {8, 8, 2}, {2, 8, 2}, {1, 8, 1}, {8, 1, 1}};
    for (const auto& c : cases) {
        const RecognitionJobContext context{.model = {.model_size = "small"}, .decode_threads = c.threads};
        EXPECT_EQ(nested_pool_worker_count(context, c.turns), c.workers)
            << c.threads.value_or(0) << " threads, " << c.turns << " turns";
    }
}

TEST_F(WorkerTemporaryAudio, AStartSweepsTheFoldersOfEndedProcessesOnly) {
    const pid_t ended = tindrel::testing::ended_process_id();
    // The process id in the folder's name is what ties it to an owner, and here that owner has
    // already ended.
    const fs::path stale = temporary_.path() / ("tindrel-recognition-" + std::to_string(ended) + "-abc123");
    fs::create_directories(stale);
    std::ofstream(stale / "tindrel-q1w2e3.wav") << "speech";
    // This folder is made by the running test process, so its owner is alive and the sweep must
    // leave it.
    const fs::path live = core::make_worker_folder("recognition", temporary_.path());
    std::ofstream(live / "tindrel-r4t5y6.wav") << "speech";

    auto recognition = service();
    recognition->start();
    // Checked without polling, so the sweep has to be finished by the time start returns.
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live / "tindrel-r4t5y6.wav"));
    recognition->stop(false, true);
    core::remove_worker_folder(live);
}

TEST_F(WorkerTemporaryAudio, EachWorkerDecodesWithItsShareOfTheCores) {
    for (const int workers : {1, 2, 4}) {
        auto recognition = service(workers);
        EXPECT_EQ(recognition->decode_threads(), core::decoding_threads_per_worker(workers)) << workers;
        // The scripted answer carries what the worker itself saw, so the thread count is compared
        // on both sides: what the service reports and what reached the worker process.
        const auto seen = testing::seen(
            recognition->submit_attributed_media({testing::small_turn({1})}, 1, "answer").get().at(0).text);
        EXPECT_EQ(seen.at("decode_threads"), recognition->decode_threads()) << workers;
    }
    // The live service's one worker keeps the whole share.
    TranscriptionService live({.model = {.model_size = "small"}, .max_workers = 4, .live_mode = true});
    // The service was asked for 4 workers, so a share computed from that setting instead of from
    // the one live worker would show here wherever the two shares differ.
    EXPECT_EQ(live.decode_threads(), core::decoding_threads_per_worker(1));
}

}  // namespace
}  // namespace tindrel::recognition
