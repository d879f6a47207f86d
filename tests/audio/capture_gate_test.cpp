/*
 * Checks what BatchCallbackGate does when threads emit and close at the same time: emit() tells
 * whether the batch got through, and close() returns once no callback is running. One test holds a
 * callback open with promises, one lets it throw, and one floods the gate from six threads. Waits
 * for something that must come use a long limit, while the check that close() is still blocked
 * uses a short one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audio/internal/batch_callback_gate.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;

constexpr auto MUST_HAPPEN = 20s;

core::AudioBatch batch_at(double started_at) {
    core::AudioBatch batch;
    batch.started_at = started_at;
    batch.ended_at = started_at + 0.03;
    batch.sample_rate = 16000;
    return batch;
}

TEST(BatchCallbackGate, CloseWaitsForTheCallbackInFlightAndRefusesNewOnes) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls{0};
    BatchCallbackGate gate([&](const core::AudioBatch& batch) {
        ++calls;
        // Only this batch blocks; setting the promise a second time would throw.
        if (batch.started_at == 1.0) {
            entered.set_value();
            released.wait();
        }
    });
    auto delivered = std::async(std::launch::async, [&] { return gate.emit(batch_at(1.0)); });
    // The callback must be running before the close starts, or the gate could shut first and
    // refuse the batch.
    ASSERT_EQ(entered.get_future().wait_for(MUST_HAPPEN), std::future_status::ready);

    auto closed = std::async(std::launch::async, [&] { gate.close(); });
    // The closing side has shut the gate but must still be waiting for the running call.
    while (!gate.is_closed()) std::this_thread::yield();
    EXPECT_FALSE(gate.emit(batch_at(2.0)));
    EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);

    release.set_value();
    ASSERT_EQ(closed.wait_for(MUST_HAPPEN), std::future_status::ready);
    // Accepted before the close, so it still counts as delivered.
    EXPECT_TRUE(delivered.get());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(gate.emit(batch_at(3.0)));
    EXPECT_EQ(calls.load(), 1);
}

TEST(BatchCallbackGate, TheCallbacksErrorReachesTheEmitterAndNoLongerCountsAsInFlight) {
    BatchCallbackGate gate([](const core::AudioBatch&) { throw std::runtime_error("window is gone"); });
    try {
        gate.emit(batch_at(1.0));
        FAIL() << "the error was swallowed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "window is gone");
    }
    // A call still counted would make close wait for ever.
    auto closed = std::async(std::launch::async, [&] { gate.close(); });
    EXPECT_EQ(closed.wait_for(MUST_HAPPEN), std::future_status::ready);
    EXPECT_FALSE(gate.emit(batch_at(2.0)));
}

TEST(BatchCallbackGate, NoCallbackRunsOnceCloseHasReturnedWhileManyThreadsEmit) {
    std::atomic<int> running{0};
    std::atomic<int> calls{0};
    std::atomic<bool> seen_after_close{false};
    std::atomic<bool> close_returned{false};
    BatchCallbackGate gate([&](const core::AudioBatch&) {
        ++running;
        if (close_returned) seen_after_close = true;
        ++calls;
        // Makes it likely that callbacks are running at the moment of the close.
        std::this_thread::sleep_for(100us);
        --running;
    });
    std::atomic<bool> quit{false};
    std::vector<std::jthread> emitters;
    std::atomic<int> refused{0};
    for (int t = 0; t < 6; ++t) {
        emitters.emplace_back([&, t] {
            while (!quit) {
                if (!gate.emit(batch_at(t))) ++refused;
            }
        });
    }
    while (calls < 200) std::this_thread::yield();
    gate.close();
    close_returned = true;
    EXPECT_EQ(running.load(), 0);
    const int calls_at_close = calls.load();
    // A thousand more refusals show that the emitters kept trying after the close, so an unchanged
    // call count means something.
    const int refused_at_close = refused.load();
    while (refused < refused_at_close + 1000) std::this_thread::yield();
    quit = true;
    // Joins the threads, which end only because quit is set first; the counts are final after
    // this.
    emitters.clear();
    EXPECT_EQ(calls.load(), calls_at_close);
    EXPECT_FALSE(seen_after_close.load());
}

}  // namespace
}  // namespace tindrel::audio
