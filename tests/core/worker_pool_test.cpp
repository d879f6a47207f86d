/*
 * Drives a pool of real worker processes from submit to result. Jobs start workers on demand, wait
 * in a queue once the pool is full, and end with a value, an error, a cancel, a stop or the loss
 * of a worker. Results come through a job's future or its completion, while reports made on the
 * way arrive in one shared event queue, tagged with job ids. Tests often read such an event first,
 * to know that a job is running before they cancel it, kill its worker or stop the pool.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <set>

#include "core/errors.h"
#include "core/worker/worker_pool.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "worker_test_support.h"

namespace tindrel::core::worker {
namespace {

using namespace std::chrono_literals;
using testing::next_event;
using testing::process_gone;

class WorkerPoolTest : public ::testing::Test {
protected:
    // Pools are locals of the test body and are gone by now, but their workers may still be
    // stopping in the background. The wait comes before the fixture's members are destroyed, so
    // the data folder outlives the workers that log into it.
    void TearDown() override { EXPECT_TRUE(wait_for_background_stops(30s)) << "a worker outlived its test"; }

    PoolOptions options(std::size_t workers) const {
        PoolOptions o;
        o.worker = testing::real_worker(data_.path());
        o.max_workers = workers;
        return o;
    }

    testing::TempDir data_;
};

// A wait of zero does not block: true means the result had been set before the call.
bool ready(std::future<Parcel>& result) {
    return result.wait_for(0s) == std::future_status::ready;
}

TEST_F(WorkerPoolTest, StartsWorkersOnDemandUpToItsSize) {
    WorkerPool pool(options(2));
    EXPECT_TRUE(pool.worker_pids().empty());
    // Two jobs that wait to be cancelled both run at once: two workers.
    SubmittedJob first = pool.submit("wait_for_cancel");
    SubmittedJob second = pool.submit("wait_for_cancel");
    // A set, because the two workers may report in either order.
    std::set<std::uint64_t> waiting;
    waiting.insert(next_event(pool.events()).job_id);
    waiting.insert(next_event(pool.events()).job_id);
    EXPECT_EQ(waiting, (std::set<std::uint64_t>{first.id, second.id}));
    const auto pids = pool.worker_pids();
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_NE(pids[0], pids[1]);
    EXPECT_TRUE(pool.cancel(first.id));
    EXPECT_TRUE(pool.cancel(second.id));
    EXPECT_THROW(first.result.get(), CancelledError);
    EXPECT_THROW(second.result.get(), CancelledError);

    // Many more jobs reuse those two workers.
    std::vector<SubmittedJob> jobs;
    // The sizes run from an empty payload at i = 0 to 11000 bytes at i = 11.
    for (int i = 0; i < 12; ++i) jobs.push_back(pool.submit("echo", Message{{"n", i}}, Payload(1000 * i, 7)));
    for (int i = 0; i < 12; ++i) {
        Parcel back = jobs[i].result.get();
        EXPECT_EQ(back.value["n"], i);
        EXPECT_TRUE(same_bytes(back.payload, Payload(1000 * i, 7))) << i;
    }
    // Equal lists mean that no worker was added or replaced for the twelve jobs.
    EXPECT_EQ(pool.worker_pids(), pids);
    EXPECT_FALSE(pool.cancel(jobs[0].id));  // ended already
}

TEST_F(WorkerPoolTest, ADeadWorkerBreaksThePool) {
    WorkerPool pool(options(2));
    SubmittedJob running_a = pool.submit("wait_for_cancel");
    SubmittedJob running_b = pool.submit("wait_for_cancel");
    // Both events have to arrive before the third job is sent: with both workers known to be busy,
    // the echo can only queue.
    next_event(pool.events());
    next_event(pool.events());
    SubmittedJob waiting = pool.submit("echo");
    const auto pids = pool.worker_pids();
    ASSERT_EQ(pids.size(), 2u);

    ::kill(pids[0], SIGKILL);
    // Every running and waiting job fails with the one broken-pool error, the healthy worker's too.
    for (auto* job : {&running_a, &running_b, &waiting}) EXPECT_THROW(job->result.get(), BrokenPoolError);
    EXPECT_TRUE(pool.broken());
    // The refusal comes from submit itself, not through a future that fails later.
    EXPECT_THROW(pool.submit("echo"), BrokenPoolError);
    EXPECT_TRUE(wait_for_background_stops(30s));
    // The worker that was not killed is stopped as well, since a broken pool takes no more jobs.
    EXPECT_TRUE(process_gone(pids[1]));
    EXPECT_TRUE(pool.worker_pids().empty());
}

TEST_F(WorkerPoolTest, ForcedStopsReturnAtOnceAndKillInTheBackground) {
    // The pool's own stop and its destructor; a grace of a minute that neither may wait for.
    for (const bool by_destructor : {false, true}) {
        PoolOptions o = options(1);
        // Twice as long as the 30 seconds the test allows for background stops, so a stop that sat
        // out the grace would be noticed.
        o.forced_stop_grace = 60s;
        auto pool = std::make_unique<WorkerPool>(o);
        SubmittedJob running = pool->submit("hang");
        // Once this event is here the job occupies the only worker, so the next one has to queue.
        EXPECT_EQ(next_event(pool->events()).event["hanging"], true);
        SubmittedJob queued = pool->submit("echo");
        const pid_t pid = pool->worker_pids().at(0);
        if (by_destructor)
            pool.reset();
        else
            pool->stop(false, true);
        // The worker ignores SIGTERM: only the kill a minute later could end it.
        EXPECT_FALSE(process_gone(pid)) << by_destructor;
        // An assertion, because get() on a result that is not set would block the test instead of
        // failing it.
        ASSERT_TRUE(ready(queued.result)) << "a queued job was not cancelled by the stop";
        EXPECT_THROW(queued.result.get(), CancelledError);
        // The running job is given up at once, although its process is still alive.
        EXPECT_THROW(running.result.get(), BrokenPoolError);
        if (pool) {
            EXPECT_THROW(pool->submit("echo"), PoolStoppedError);
        }
        ::kill(pid, SIGKILL);
        // With the worker killed by hand the background stop can finish early instead of sitting
        // out its minute.
        EXPECT_TRUE(wait_for_background_stops(30s)) << by_destructor;
        pool.reset();
    }
}

TEST_F(WorkerPoolTest, AGracefulStopLetsRunningJobsFinish) {
    WorkerPool pool(options(1));
    SubmittedJob stream = pool.submit("echo_inputs");
    SubmittedJob queued = pool.submit("echo");
    ASSERT_TRUE(pool.send_input(stream.id, Message{{"n", 0}}, Payload(10, 1)));
    // The echoed input proves that the stream holds the worker, so the stop below finds one
    // running and one queued job.
    next_event(pool.events());
    const pid_t pid = pool.worker_pids().at(0);

    // The first argument says whether to wait for the workers, the second whether to force them.
    // Without either, the call returns while the stream is still open.
    pool.stop(false, false);
    EXPECT_THROW(queued.result.get(), CancelledError);
    EXPECT_THROW(pool.submit("echo"), PoolStoppedError);
    // The running job still takes its input and answers.
    ASSERT_TRUE(pool.send_input(stream.id, Message{{"n", 1}}, Payload(20, 2)));
    ASSERT_TRUE(pool.end_input(stream.id));
    // 10 bytes sent before the stop and 20 after it.
    EXPECT_EQ(stream.result.get().value["bytes"], 30);
    // A second stop is allowed and this one waits, so the process must be gone when it returns.
    pool.stop(true, false);
    EXPECT_TRUE(process_gone(pid));
}

TEST_F(WorkerPoolTest, InputsAndCancelsFollowAJobThatWaitsForAWorker) {
    // With a single worker held by the first job, the other two stay queued while inputs and a
    // cancel reach them.
    WorkerPool pool(options(1));
    SubmittedJob ahead = pool.submit("wait_for_cancel");
    SubmittedJob stream = pool.submit("echo_inputs");
    SubmittedJob dropped = pool.submit("echo");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool.send_input(stream.id, Message{{"n", i}}, Payload(5, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(pool.end_input(stream.id));
    EXPECT_TRUE(pool.cancel(dropped.id));
    // Cancelling a queued job needs no answer from a worker, so its result is set before cancel
    // returns.
    ASSERT_TRUE(ready(dropped.result));
    EXPECT_THROW(dropped.result.get(), CancelledError);
    // For a job that has ended and for an id that was not given out, cancel reports false instead
    // of throwing.
    EXPECT_FALSE(pool.cancel(dropped.id));
    EXPECT_FALSE(pool.cancel(9999));

    EXPECT_EQ(next_event(pool.events()).job_id, ahead.id);
    EXPECT_TRUE(pool.cancel(ahead.id));
    EXPECT_THROW(ahead.result.get(), CancelledError);
    EXPECT_EQ(stream.result.get().value["inputs"], 3);
    // Inputs sent while the job was queued must arrive complete and in the order sent.
    for (int i = 0; i < 3; ++i) {
        const WorkerEvent event = next_event(pool.events());
        EXPECT_EQ(event.job_id, stream.id);
        EXPECT_EQ(event.event["value"]["n"], i);
        EXPECT_TRUE(same_bytes(event.payload, Payload(5, static_cast<std::uint8_t>(i)))) << i;
    }
}

TEST_F(WorkerPoolTest, AWorkerThatCannotStartFailsItsJobsButDoesNotBreakThePool) {
    PoolOptions o = options(1);
    // This program exits at once without a greeting, so the start fails and the job gets the start
    // error.
    o.worker.executable = "/bin/true";
    WorkerPool pool(o);
    // The second round shows that the pool tries a new worker after a failed start, where a worker
    // lost during a job would have broken it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SubmittedJob job = pool.submit("echo");
        EXPECT_THROW(job.result.get(), WorkerStartError) << attempt;
        EXPECT_FALSE(pool.broken());
    }
}

// A completion in place of the future hears every way a job can end, exactly once each.
TEST_F(WorkerPoolTest, ACompletionHearsEachWayAJobEnds) {
    struct Heard {
        std::promise<std::string> outcome;
        int calls = 0;
    };
    // Shared with each completion, so the slots live as long as the pool may still call one.
    auto heard = std::make_shared<std::array<Heard, 4>>();
    auto completion = [heard](std::size_t index) {
        return [heard, index](std::exception_ptr error, Parcel result) {
            Heard& mine = (*heard)[index];
            // Setting a promise twice throws, so a repeated call is only counted and left for the
            // check at the end.
            if (++mine.calls > 1) return;
            if (!error) return mine.outcome.set_value("value " + result.value["n"].dump());
            try {
                // The specific types are caught first; the general handler would otherwise take
                // those derived from std::exception.
                std::rethrow_exception(error);
            } catch (const CancelledError&) {
                mine.outcome.set_value("cancelled");
            } catch (const BrokenPoolError&) {
                mine.outcome.set_value("broken");
            } catch (const std::exception& e) {
                mine.outcome.set_value(std::string("error ") + e.what());
            }
        };
    };
    WorkerPool pool(options(1));
    pool.submit("echo", Message{{"n", 7}}, {}, completion(0));
    pool.submit("raise", Message{{"kind", "runtime"}, {"message", "no luck"}}, {}, completion(1));
    // With a completion, submit returns the bare id, as there is no future to hand back.
    const std::uint64_t running = pool.submit("wait_for_cancel", Message::object(), {}, completion(2));
    const std::uint64_t queued = pool.submit("echo", Message{{"n", 8}}, {}, completion(3));
    std::vector<std::future<std::string>> outcomes;
    for (Heard& each : *heard) outcomes.push_back(each.outcome.get_future());
    EXPECT_EQ(outcomes[0].get(), "value 7");
    EXPECT_EQ(outcomes[1].get(), "error no luck");
    EXPECT_EQ(next_event(pool.events()).job_id, running);
    // The queued job's completion runs on this thread, inside the cancel.
    EXPECT_TRUE(pool.cancel(queued));
    ASSERT_EQ(outcomes[3].wait_for(0s), std::future_status::ready);
    EXPECT_EQ(outcomes[3].get(), "cancelled");
    // The forced stop breaks the running job. It also waits, so the counts are read only after the
    // workers have ended.
    pool.stop(true, true);
    EXPECT_EQ(outcomes[2].get(), "broken");
    for (const Heard& each : *heard) EXPECT_EQ(each.calls, 1);
}

}  // namespace
}  // namespace tindrel::core::worker
