// The transcription service's life cycle, cancel events and stops, against real worker processes
// of this test program that run scripted jobs (service_scripted_jobs.h).

#include "recognition/transcription_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/errors.h"
#include "core/worker_policy.h"
#include "service_test_support.h"
#include "support/processes.h"

namespace tindrel::recognition {
namespace {

using namespace std::chrono_literals;
using testing::ServiceTest;
using testing::small_batch;
using testing::small_turn;
using testing::wait_until_running;
using ::testing::HasSubstr;

// Starts services, holds their jobs at a known point, then cancels, stops or kills and checks
// futures, cancel events and worker processes. The job id doubles as the script: "wait:" with a
// path holds the job until that path is released, "fail:" fails it with the text that follows,
// "events" makes it put events, and "answer" lets it answer at once. Most tests go the same way:
// submit, wait until the workers run, act, release, then read the futures. Releasing before the
// action would let the jobs end early and prove nothing.
const TurnJobPlace PLACE{.label = "file.wav", .turn_index = 1, .total_turns = 1};

// Waits for the future and answers whether it failed with a matching error. A job that succeeds
// gives false, and an exception not derived from std::exception passes through.
bool holds_error(const auto& future, auto matches) {
    try {
        future.get();
    } catch (const std::exception& error) {
        return matches(error);
    }
    return false;
}

// Accepts the error type and types derived from it. It blocks until the job has ended, so a held
// job must first be released, cancelled or lose its pool.
template <typename Error>
bool fails_with(const auto& future) {
    return holds_error(future, [](const std::exception& error) { return dynamic_cast<const Error*>(&error) != nullptr; });
}

TEST_F(ServiceTest, ANeverStartedServiceDrainsNothingAndItsStopStartsNoThread) {
    auto service = scripted_service();
    EXPECT_FALSE(service->started());
    EXPECT_TRUE(service->drain_events().empty());
    const std::size_t threads = testing::thread_count();
    service->stop();
    service->stop(false, true);
    service->stop(false, false);
    // At most, and not equal, because an unrelated thread may end in the meantime; only a growth
    // would mean that a stop started one.
    EXPECT_LE(testing::thread_count(), threads);
    EXPECT_FALSE(service->started());
    EXPECT_TRUE(service->worker_pids().empty());
}

TEST_F(ServiceTest, AfterAStopANewSubmitStartsANewPoolAndTheOldEventsAreGone) {
    auto service = scripted_service();
    // The job has ended but its events are deliberately left on the queue, so that the stop has
    // something to drop.
    service->submit(small_batch(), 7, "events").get();
    const std::vector<pid_t> first = service->worker_pids();
    ASSERT_EQ(first.size(), 1u);
    service->stop(true, false);
    EXPECT_FALSE(service->started());
    EXPECT_TRUE(service->drain_events().empty());
    EXPECT_TRUE(tindrel::testing::wait_until_gone(first[0]));

    service->submit(small_batch()).get();
    // No explicit start is needed after a stop: the submit brought the pool up again.
    EXPECT_TRUE(service->started());
    const std::vector<pid_t> second = service->worker_pids();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    // The events job's four events went with the old pool.
    EXPECT_TRUE(service->drain_events().empty());
}

TEST_F(ServiceTest, ParakeetCancelEventsLastUntilTheirFutureCompletes) {
    // Three workers let the three held jobs below run at the same time.
    auto service = scripted_service({.model = {.model_size = "parakeet"}, .max_workers = 3});
    // Without a job id there is nothing to cancel by.
    EXPECT_FALSE(testing::seen(std::get<core::TranscriptionResult>(service->submit(small_batch()).get()).text)
                     .at("cancellable"));
    // The job above ran without an id, and no event was filed under the empty one.
    EXPECT_EQ(service->parakeet_cancel_event_count(""), 0u);

    // One event per job, in a list per job id.
    const std::string shared = "wait:" + fresh_path("both").string();
    auto batch = service->submit(small_batch(), 7, shared);
    auto turn = service->submit_turn(small_turn({1}), 7, shared, PLACE);
    // The same name gives the same path again within a test, which is how the release further down
    // finds this job.
    const std::string alone = "wait:" + fresh_path("alone").string();
    auto single = service->submit_live_attributed(small_batch(core::Source::remote), {small_turn({2})}, 7, alone);
    // Two jobs under one id have two events, and one release of their shared path ends both.
    EXPECT_EQ(service->parakeet_cancel_event_count(shared), 2u);
    EXPECT_EQ(service->parakeet_cancel_event_count(alone), 1u);
    wait_until_running(*service, 3);

    // A completed future's event is gone by the time its answer is there.
    release(fresh_path("alone"));
    single.get();
    // Read straight after the answer, without waiting: the event must be removed before the future
    // completes, or this check would race with the pool.
    EXPECT_EQ(service->parakeet_cancel_event_count(alone), 0u);
    EXPECT_EQ(service->parakeet_cancel_event_count(shared), 2u);
    release(fresh_path("both"));
    batch.get();
    turn.get();
    EXPECT_EQ(service->parakeet_cancel_event_count(shared), 0u);

    // And so is a failed job's.
    auto failing = service->submit_attributed_media({small_turn({3})}, 7, "fail:no luck");
    EXPECT_EQ(testing::future_error_text(failing), "no luck");
    EXPECT_EQ(service->parakeet_cancel_event_count("fail:no luck"), 0u);
}

TEST_F(ServiceTest, AWhisperServiceMakesCancelEventsForChunkJobsOnly) {
    auto service = scripted_service({.model = {.model_size = "small"}, .max_workers = 2});
    const std::string job = "wait:" + fresh_path("release").string();
    // Both jobs share one id on purpose. The turn job must leave no trace under it, while the
    // chunk job files its event.
    auto turn = service->submit_turn(small_turn({1}), 7, job, PLACE);
    auto chunks = service->submit_attributed_chunks({small_turn({2})}, 7, job);
    EXPECT_EQ(service->parakeet_cancel_event_count(job), 0u);
    EXPECT_TRUE(service->has_chunk_cancel_event(job));
    release(fresh_path("release"));
    EXPECT_FALSE(testing::seen(turn.get().text).at("cancellable"));
    EXPECT_TRUE(testing::seen(chunks.get().at(0).text).at("cancellable"));
    EXPECT_FALSE(service->has_chunk_cancel_event(job));
}

TEST_F(ServiceTest, ChunkCancellationReachesOnlyTheLatestChunkJobOfItsId) {
    auto service = scripted_service({.model = {.model_size = "small"}, .max_workers = 2});
    const std::string job = "wait:" + fresh_path("release").string();
    auto earlier = service->submit_attributed_chunks({small_turn({1})}, 7, job);
    // The service keeps one chunk event per id, so this submit replaces the earlier job's event
    // and leaves that job out of reach of a cancel by id.
    auto later = service->submit_attributed_chunks({small_turn({2})}, 7, job);
    wait_until_running(*service, 2);
    // An unknown id is no error; the answer only says that nothing was cancelled.
    EXPECT_FALSE(service->cancel_attributed_chunks("no such job"));

    EXPECT_TRUE(service->cancel_attributed_chunks(job));
    EXPECT_TRUE(fails_with<core::CancelledError>(later));
    // The later job's event is forgotten with its end; the earlier one's was replaced.
    EXPECT_FALSE(service->has_chunk_cancel_event(job));
    EXPECT_FALSE(service->cancel_attributed_chunks(job));
    release(fresh_path("release"));
    // The byte 1 identifies the earlier job, which ran to its normal end although the cancel named
    // its id.
    EXPECT_EQ(testing::seen(earlier.get().at(0).text).at("pcm"), nlohmann::json::array({{1}}));
}

TEST_F(ServiceTest, AGracefulStopSetsEveryCancelEventAndLetsOtherJobsFinish) {
    auto service = scripted_service({.model = {.model_size = "parakeet"}, .max_workers = 3});
    const std::string job = "wait:" + fresh_path("release").string();
    auto turn = service->submit_turn(small_turn({1}), 7, job, PLACE);
    auto chunks = service->submit_attributed_chunks({small_turn({2})}, 7, job);
    auto analysis = service->submit_batch_analysis(small_batch(), 7, job);  // never has a cancel event
    // The jobs must be running before the stop, as a queued one could be cancelled without its
    // event ever being used. The process ids are kept for the check at the end.
    const std::vector<int> pids = wait_until_running(*service, 3);

    // Returns while the analysis job is still held, so this form of stop does not wait for running
    // jobs.
    service->stop(false, false);
    EXPECT_FALSE(service->started());
    EXPECT_EQ(service->parakeet_cancel_event_count(job), 0u);
    EXPECT_FALSE(service->has_chunk_cancel_event(job));
    // The path has not been released yet, so only the cancel events can have ended these two.
    EXPECT_TRUE(fails_with<core::CancelledError>(turn));
    EXPECT_TRUE(fails_with<core::CancelledError>(chunks));
    // The pool outlives the stop until its last job has answered.
    release(fresh_path("release"));
    EXPECT_EQ(analysis.get().size(), 2u);
    for (const int pid : pids) EXPECT_TRUE(tindrel::testing::wait_until_gone(pid)) << pid;
}

TEST_F(ServiceTest, AForcedStopCancelsQueuedJobsAndTerminatesThenKillsRunningOnes) {
    // Live mode gives one worker, which the first job occupies, so the second stays queued.
    auto service = scripted_service({.model = {.model_size = "small"}, .live_mode = true});
    const std::filesystem::path marker = fresh_path("terminated");
    auto running = service->submit_turn(small_turn({1}), 7, "ignore-term:" + marker.string(), PLACE);
    const int pid = wait_until_running(*service).at(0);
    auto queued = service->submit_turn(small_turn({2}), 7, "answer", PLACE);

    service->stop(false, true);
    EXPECT_FALSE(service->started());
    // Asked before any wait on the future: the job must be cancelled by the time the stop returns,
    // not some time later.
    ASSERT_TRUE(queued.done()) << "a queued job was not cancelled by the stop";
    EXPECT_TRUE(fails_with<core::CancelledError>(queued));
    // A job that had started reports the loss of its process, not a cancellation.
    EXPECT_TRUE(fails_with<core::BrokenPoolError>(running));
    // The worker ignored the terminate, which it did get: only the kill ended it.
    EXPECT_TRUE(tindrel::testing::wait_until_gone(pid));
    // The worker leaves this file when the terminate reaches it, which shows that the kill was not
    // the first signal.
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(ServiceTest, AKilledWorkerBreaksThePoolUntilTheServiceIsReplaced) {
    auto service = scripted_service({.model = {.model_size = "parakeet"}, .max_workers = 2});
    // Nothing releases this path, so the jobs can end only with their pool.
    const std::string job = "wait:" + fresh_path("never").string();
    auto killed = service->submit_turn(small_turn({1}), 7, job, PLACE);
    auto running = service->submit_turn(small_turn({2}), 7, job, PLACE);
    const std::vector<int> pids = wait_until_running(*service, 2);
    // Both workers are taken, so this job is still queued when one of them dies.
    auto waiting = service->submit_turn(small_turn({3}), 7, job, PLACE);

    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    // One dead worker fails the jobs of the whole pool: its own, the one in the other process and
    // the one not yet started.
    for (const auto* future : {&killed, &running, &waiting})
        EXPECT_TRUE(fails_with<core::BrokenPoolError>(*future));
    EXPECT_EQ(service->parakeet_cancel_event_count(job), 0u);
    // Later submits fail at once with the same kind, and leave no cancel event behind.
    EXPECT_THROW(service->submit_turn(small_turn({4}), 7, job, PLACE), core::BrokenPoolError);
    // A submit that throws must also take back the chunk event; otherwise the id would look
    // cancellable with no job behind it.
    EXPECT_THROW(service->submit_attributed_chunks({small_turn({5})}, 7, job), core::BrokenPoolError);
    EXPECT_EQ(service->parakeet_cancel_event_count(job), 0u);
    EXPECT_FALSE(service->has_chunk_cancel_event(job));

    // The window force-stops the broken service and makes a new one.
    service->stop(false, true);
    service = scripted_service({.model = {.model_size = "parakeet"}, .max_workers = 1});
    EXPECT_EQ(testing::seen(service->submit_turn(small_turn({6}), 7, "answer", PLACE).get().text).at("pcm"),
              nlohmann::json::array({{6}}));
}

TEST_F(ServiceTest, AnExecutorThatCannotComeUpFailsTheSubmits) {
    // A pool that cannot be made leaves the service not started.
    TranscriptionService no_pool({.model = {.model_size = "parakeet"}}, {.kind = "not a worker kind"});
    // Does not throw although the pool cannot be made. The failure shows in started() and in the
    // submits that follow.
    no_pool.start();
    EXPECT_FALSE(no_pool.started());
    try {
        no_pool.submit_attributed_chunks({small_turn({1})}, 7, "job");
        // Records a failure without throwing, so the handler below cannot swallow it.
        ADD_FAILURE() << "the submit did not fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Transcription executor did not start.");
    }
    EXPECT_FALSE(no_pool.has_chunk_cancel_event("job"));

    // A worker program that cannot be started fails its jobs with the same words.
    TranscriptionService no_worker({}, {.executable = fresh_path("missing-program")});
    // Here the pool itself can be made and the submit succeeds; the error arrives only through the
    // future.
    auto turn = no_worker.submit_turn(small_turn({1}), 7, "job", PLACE);
    EXPECT_EQ(testing::future_error_text(turn), "Transcription executor did not start.");
    EXPECT_EQ(no_worker.parakeet_cancel_event_count("job"), 0u);
}

struct WorkerCountCase {
    const char* name;
    TranscriptionServiceSettings settings;
    int expected;  // 0: the worker policy's count for the model on the CPU
};

TEST_F(ServiceTest, LiveModeAndCudaUseOneWorker) {
    const WhisperRuntime cuda{.model = {.device = "cuda", .compute_type = "float16"},
                              .label = "CUDA · float16"};
    // The first three cases ask for 4 workers and still expect 1, so the answer cannot come from
    // the count. One of them spells the device in capitals, which must count as CUDA too. A count
    // of 0 is treated like no count.
    const std::vector<WorkerCountCase> cases = {
        {"live mode", {.model = {.model_size = "small"}, .max_workers = 4, .live_mode = true}, 1},
        {"a CUDA runtime", {.model = {.model_size = "small"}, .runtime = cuda, .max_workers = 4}, 1},
        {"a CUDA device", {.model = {.model_size = "small", .device = "CUDA"}, .max_workers = 4}, 1},
        {"a count asked for", {.model = {.model_size = "small"}, .max_workers = 3}, 3},
        {"a count of 0", {.model = {.model_size = "small"}, .max_workers = 0}, 0},
        {"no count", {.model = {.model_size = "parakeet"}}, 0},
    };
    for (const WorkerCountCase& c : cases) {
        // The policy is asked for the CPU because the cases that expect 0 name no other device.
        const int expected =
            c.expected ? c.expected : core::transcription_worker_count(c.settings.model.model_size, "cpu");
        // Reading the count needs no start, so no worker process is made for these services.
        EXPECT_EQ(TranscriptionService(c.settings).max_workers(), expected) << c.name;
    }

    // The live pool runs one job at a time in its one worker.
    auto live = scripted_service({.model = {.model_size = "small"}, .max_workers = 4, .live_mode = true});
    const std::string job = "wait:" + fresh_path("release").string();
    auto first = live->submit_turn(small_turn({1}), 7, job, PLACE);
    auto second = live->submit_turn(small_turn({2}), 7, job, PLACE);
    wait_until_running(*live);
    EXPECT_EQ(live->worker_pids().size(), 1u);
    // Together with the single worker id this shows that the second job waits for the first. Both
    // hold on the same path, so one release is enough for them to finish in turn.
    EXPECT_FALSE(second.done());
    release(fresh_path("release"));
    first.get();
    second.get();
    EXPECT_EQ(live->worker_pids().size(), 1u);
}

TEST_F(ServiceTest, TheRuntimeComesFromTheFieldsUnlessOneIsGiven) {
    const WhisperRuntime given{
        .model = {.model_size = "small", .device = "cuda", .compute_type = "int8_float16", .device_index = 1},
        .label = "CUDA device 1 · int8_float16",
        .reason = "auto"};
    // The fields say cpu while the given runtime says cuda, so the checks show which of the two
    // wins.
    TranscriptionService from_runtime({.model = {.model_size = "small", .device = "cpu"}, .runtime = given});
    EXPECT_EQ(from_runtime.runtime(), given);
    EXPECT_EQ(from_runtime.device(), "cuda");
    EXPECT_EQ(from_runtime.compute_type(), "int8_float16");
    EXPECT_EQ(from_runtime.device_index(), 1);

    // A built label is the device in capitals followed by the compute type: metal with int8 gives
    // "METAL · int8". The device index goes into the runtime but not into the label.
    const struct {
        const char* device;
        const char* compute_type;
        const char* label;
    } built[] = {{"cpu", "int8", "CPU · int8"}, {"cuda", "float16", "CUDA · float16"}, {"metal", "int8", "METAL · int8"}};
    for (const auto& c : built) {
        TranscriptionService service({.model = {.model_size = "small",
                                                .device = c.device,
                                                .compute_type = c.compute_type,
                                                .device_index = 2}});
        EXPECT_EQ(service.runtime(), (WhisperRuntime{.model = {.model_size = "small",
                                                               .device = c.device,
                                                               .compute_type = c.compute_type,
                                                               .device_index = 2},
                                                     .label = c.label,
                                                     .reason = "explicit runtime"}))
            << c.device;
    }
}

TEST_F(ServiceTest, CompletionCallbacksRunOnAPoolThreadOrAtOnceWhenTheJobHasEnded) {
    auto service = scripted_service({.model = {.model_size = "small"}});
    const std::string job = "wait:" + fresh_path("release").string();
    auto future = service->submit_turn(small_turn({1}), 7, job, PLACE);
    // Callbacks run in the order given, and one that throws stops none after it.
    future.add_done_callback([](const auto&) { throw std::runtime_error("a careless callback"); });
    // Carries the thread id out of the callback. It is captured by reference, which holds because
    // the test waits for the value before the promise goes out of scope.
    std::promise<std::thread::id> before;
    future.add_done_callback([&before](const auto& done) {
        EXPECT_TRUE(done.done());
        before.set_value(std::this_thread::get_id());
    });
    release(fresh_path("release"));
    EXPECT_NE(before.get_future().get(), std::this_thread::get_id());

    std::thread::id after;
    // Plain memory is enough this time: the job has ended, so the callback runs inside this call,
    // on this thread. Had it not run, the id would still be that of no thread and the check would
    // fail.
    future.add_done_callback([&after](const auto&) { after = std::this_thread::get_id(); });
    EXPECT_EQ(after, std::this_thread::get_id());
    // The exception from the first callback went to the log; it reached neither the caller nor the
    // callbacks after it.
    EXPECT_THAT(log_.text(), HasSubstr("a careless callback"));
}

}  // namespace
}  // namespace tindrel::recognition
