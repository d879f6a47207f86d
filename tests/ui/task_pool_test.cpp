// The window's thread pools: named threads up to the pool's size, work in submission order,
// cancelling work that has not started, and a shut-down that does not wait for running work.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "support/test_log.h"
#include "ui/task_pool.h"

namespace tindrel::ui {
namespace {

// Holds any number of pieces of work running until it is opened.
class Gate {
public:
    void wait_open() const { opened_future_.wait(); }
    void open() { opened_.set_value(); }

private:
    std::promise<void> opened_;
    std::shared_future<void> opened_future_ = opened_.get_future().share();
};

// Each test declares its pool after everything its work touches, so the pool's end (which waits
// for running work) comes first.

TEST(TaskPool, OneThreadRunsTheWorkInOrderUnderThePoolsName) {
    std::vector<std::string> seen;
    std::shared_ptr<BackgroundTask> last;
    {
        std::promise<void> drained;
        TaskPool pool("tindrel-summary", 1);
        for (int n = 0; n < 5; ++n) {
            last = pool.submit(
                [&seen, n] { seen.push_back(std::to_string(n) + "@" + core::current_thread_name()); });
        }
        pool.submit([&] { drained.set_value(); });
        drained.get_future().wait();
        EXPECT_EQ(pool.started_threads(), 1);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"0@tindrel-summary_0", "1@tindrel-summary_0", "2@tindrel-summary_0",
                                        "3@tindrel-summary_0", "4@tindrel-summary_0"}));
    EXPECT_TRUE(last->done());
    EXPECT_FALSE(last->cancelled());
}

TEST(TaskPool, WorkRunsSideBySideUpToThePoolsSize) {
    Gate gate;
    std::mutex mutex;
    std::set<std::string> names;
    std::vector<std::promise<void>> started(4);
    TaskPool pool("tindrel-cloud", 4);
    for (int n = 0; n < 4; ++n) {
        pool.submit([&, n] {
            {
                std::lock_guard lock(mutex);
                names.insert(core::current_thread_name());
            }
            started[static_cast<std::size_t>(n)].set_value();
            gate.wait_open();
        });
    }
    for (auto& promise : started) promise.get_future().wait();
    EXPECT_EQ(names, (std::set<std::string>{"tindrel-cloud_0", "tindrel-cloud_1", "tindrel-cloud_2",
                                            "tindrel-cloud_3"}));
    // A fifth piece of work waits for a free thread: the pool does not grow.
    const auto waiting = pool.submit([] {});
    EXPECT_EQ(pool.started_threads(), 4);
    EXPECT_FALSE(waiting->done());
    gate.open();
}

TEST(TaskPool, WorkNotStartedCanBeCancelledAndRunningWorkCannot) {
    Gate gate;
    std::promise<void> running;
    std::atomic<bool> second_ran{false};
    std::promise<void> after;
    TaskPool pool("parakeet-install", 1);
    const auto first = pool.submit([&] {
        running.set_value();
        gate.wait_open();
    });
    const auto second = pool.submit([&] { second_ran = true; });
    running.get_future().wait();

    EXPECT_FALSE(first->cancel());
    EXPECT_TRUE(second->cancel());
    EXPECT_TRUE(second->cancel());  // still cancelled
    EXPECT_TRUE(second->cancelled());
    EXPECT_TRUE(second->done());
    gate.open();

    pool.submit([&] { after.set_value(); });
    after.get_future().wait();
    EXPECT_FALSE(second_ran);
    EXPECT_TRUE(first->done());
    EXPECT_FALSE(first->cancelled());
}

// A stopped pool is reaped once idle: never while work waits or runs, also after its shut-down.
TEST(TaskPool, IsIdleOnlyWithoutWaitingOrRunningWork) {
    Gate gate;
    std::promise<void> running;
    TaskPool pool("tindrel-summary", 1);
    EXPECT_TRUE(pool.idle());
    pool.submit([&] {
        running.set_value();
        gate.wait_open();
    });
    pool.submit([] {});
    running.get_future().wait();
    EXPECT_FALSE(pool.idle());
    pool.shutdown(true);  // the waiting work is cancelled; the running work goes on
    EXPECT_FALSE(pool.idle());
    gate.open();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pool.idle() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(pool.idle());
}

TEST(TaskPool, AShutDownCancelsWaitingWorkRefusesNewWorkAndLetsRunningWorkFinish) {
    for (const bool cancel_pending : {true, false}) {
        SCOPED_TRACE(cancel_pending ? "cancel pending" : "keep pending");
        std::atomic<bool> waiting_ran{false};
        std::atomic<bool> running_finished{false};
        std::shared_ptr<BackgroundTask> waiting;
        {
            Gate gate;
            std::promise<void> running;
            std::promise<void> waiting_done;
            TaskPool pool("tindrel-summary", 1);
            pool.submit([&] {
                running.set_value();
                gate.wait_open();
                running_finished = true;
            });
            waiting = pool.submit([&] {
                waiting_ran = true;
                waiting_done.set_value();
            });
            running.get_future().wait();

            pool.shutdown(cancel_pending);  // returns while the work still runs
            EXPECT_FALSE(running_finished);
            EXPECT_EQ(waiting->cancelled(), cancel_pending);
            EXPECT_THROW(pool.submit([] {}), std::runtime_error);
            gate.open();
            // Kept work still runs after the shut-down (the pool's end would cancel it).
            if (!cancel_pending) waiting_done.get_future().wait();
        }
        EXPECT_TRUE(running_finished);
        EXPECT_EQ(waiting_ran.load(), !cancel_pending);
        EXPECT_TRUE(waiting->done());
    }
}

TEST(TaskPool, WorkThatThrowsIsLoggedAndTheThreadGoesOn) {
    tindrel::testing::TestLog log;
    std::promise<void> next;
    TaskPool pool("tindrel-summary", 1);
    const auto failing = pool.submit([] { throw std::runtime_error("summary backend broke"); });
    pool.submit([&] { next.set_value(); });
    next.get_future().wait();
    EXPECT_TRUE(failing->done());
    EXPECT_EQ(pool.started_threads(), 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("background task of pool tindrel-summary failed"), std::string::npos) << text;
    EXPECT_NE(text.find("summary backend broke"), std::string::npos) << text;
}

}  // namespace
}  // namespace tindrel::ui
