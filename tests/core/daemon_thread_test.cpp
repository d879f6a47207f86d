/*
 * Checks the life of a named background thread whose handle may be joined with a time limit,
 * joined without one, or dropped while the body still runs. Promises and futures fix the order of
 * events between test and body, so the outcomes do not hang on sleeps. The last test follows an
 * exception from the body into the log file, which needs the data directory set before logging is
 * reset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/daemon_thread.h"
#include "core/logging.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::core {
namespace {

using namespace std::chrono_literals;

// Generous: only reached when something that must happen does not.
constexpr auto MUST_HAPPEN = 20s;

TEST(DaemonThread, AJoinThatTimesOutLeavesTheBodyRunningUntilItReturns) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<std::string> seen_name;
    DaemonThread thread("tindrel-test-daemon", [released, &seen_name] {
        seen_name.set_value(current_thread_name());
        released.wait();
    });
    auto name = seen_name.get_future();
    ASSERT_EQ(name.wait_for(MUST_HAPPEN), std::future_status::ready);
    EXPECT_EQ(name.get(), "tindrel-test-daemon");
    EXPECT_EQ(thread.name(), "tindrel-test-daemon");

    // The body is still blocked on the released future, so this join must run out of time. A
    // failed join leaves the handle usable, and the later joins rely on that.
    EXPECT_FALSE(thread.join_for(50ms));
    EXPECT_TRUE(thread.is_alive());
    release.set_value();
    EXPECT_TRUE(thread.join_for(MUST_HAPPEN));
    EXPECT_FALSE(thread.is_alive());
    // Joining again after the end succeeds at once, even with no time to wait.
    EXPECT_TRUE(thread.join_for(0ms));
}

TEST(DaemonThread, TheBodysCapturesAreGoneOnceItsEndIsReported) {
    // An owner that joins and then frees what the body pointed at relies on this.
    auto shared = std::make_shared<int>(7);
    // The weak pointer watches without owning. The move below makes the body's capture the sole
    // owner, so expiry after the join shows that the capture itself was destroyed.
    std::weak_ptr<int> watch = shared;
    DaemonThread thread("tindrel-test-daemon", [held = std::move(shared)] { (void)held; });
    thread.join();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(thread.is_alive());
}

TEST(DaemonThread, TheBodyOutlivesItsHandleAndKeepsItsSharedState) {
    auto gate = std::make_shared<std::promise<void>>();
    std::shared_future<void> go = gate->get_future().share();
    auto finished = std::make_shared<std::promise<int>>();
    std::future<int> result = finished->get_future();
    {
        // Both captures are shared copies, because the body goes on after the handle's scope has
        // closed.
        DaemonThread thread("tindrel-test-daemon", [go, finished] {
            go.wait();
            finished->set_value(42);
        });
    }  // the handle is gone, the body still waits
    gate->set_value();
    ASSERT_EQ(result.wait_for(MUST_HAPPEN), std::future_status::ready);
    EXPECT_EQ(result.get(), 42);
}

TEST(DaemonThread, KnowsWhetherTheCallerIsItsOwnBody) {
    std::promise<bool> inside;
    std::promise<void> handle_ready;
    std::shared_future<void> ready = handle_ready.get_future().share();
    DaemonThread* self = nullptr;
    DaemonThread thread("tindrel-test-daemon", [&] {
        ready.wait();
        inside.set_value(self->is_current_thread());
    });
    // The pointer is written before the promise is set, and the body waits on that promise before
    // reading it. This order keeps the two threads from racing on the pointer.
    self = &thread;
    handle_ready.set_value();
    thread.join();
    EXPECT_TRUE(inside.get_future().get());
    EXPECT_FALSE(thread.is_current_thread());
}

TEST(DaemonThread, AnEscapingErrorIsLoggedAndStillEndsTheThread) {
    tindrel::testing::TempDir dir;
    tindrel::testing::ScopedEnv data_dir("TINDREL_DATA_DIR", dir.path().string());
    // Comes after the environment variable is set, so that logging starts afresh with the
    // temporary data directory.
    core::testing::reset_logging();
    DaemonThread thread("tindrel-test-failing", [] { throw std::runtime_error("capture device vanished"); });
    EXPECT_TRUE(thread.join_for(MUST_HAPPEN));
    EXPECT_FALSE(thread.is_alive());
    // Lines still held in a buffer would be missing from the file read next.
    get_logger()->flush();
    std::ifstream log(dir.path() / "logs" / "tindrel.log");
    std::stringstream text;
    text << log.rdbuf();
    const std::string expected =
        "Uncaught thread exception in tindrel-test-failing\nstd::runtime_error: capture device vanished";
    EXPECT_NE(text.str().find(expected), std::string::npos) << text.str();
    core::testing::reset_logging();
}

}  // namespace
}  // namespace tindrel::core
