/*
 * Checks how a capture backend keeps one worker per wanted device, against a fake platform whose
 * device list and failures the tests script. Batches and status texts go into one EventLog, so a
 * test can take its size as a mark, act, and compare the entries that follow in exact order. With
 * the default interval the watch thread makes the first pass and then sleeps, and the test drives
 * further passes through pass(). The fixture shares one platform object with the backend, and its
 * counters and worker states show what was asked of each worker even after it has been stopped.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_fake_platform.h"
#include "core/logging.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tindrel::audio {
namespace {

using core::Source;
using namespace testing;

// Must match the logged text exactly. Its place among the first pass's entries is not asserted:
// tests filter it out before comparing a sequence, and one test counts it instead.
const std::string LISTENING = "Listening through fake devices";

// Works on a copy, because the parameter is taken by value, so the caller's log stays as it was.
std::vector<std::string> without_listening(std::vector<std::string> entries) {
    std::erase(entries, LISTENING);
    return entries;
}

// Used where batches from several workers may fall between the statuses in no fixed place. The
// tests that call it count the tail batches separately.
std::vector<std::string> statuses_only(std::vector<std::string> entries) {
    std::erase_if(entries, [](const std::string& e) { return e.starts_with("batch ") || e == LISTENING; });
    return entries;
}

class CaptureBackend : public ::testing::Test {
protected:
    // Errors the machinery logs land in this test's own data folder.
    void SetUp() override { core::testing::reset_logging(); }
    // Runs before the fixture's members are destroyed, so logging is reset while the data folder
    // and the environment variable still exist.
    void TearDown() override { core::testing::reset_logging(); }

    // The default of 3600 seconds keeps the watch thread asleep after its first pass, so the log
    // holds only what the test's own pass() calls cause. Tests of the watch loop itself give an
    // interval of 0.01 or 0.02 seconds.
    std::unique_ptr<FakeBackend> make(std::optional<CaptureDeviceSelection> selection = std::nullopt,
                                      double reconcile_seconds = 3600.0) {
        return std::make_unique<FakeBackend>(platform, std::move(selection), reconcile_seconds);
    }
    // The callback holds a reference to the log, not a copy. A log declared after its backend is
    // destroyed before it, so such a test has to stop the backend before it returns.
    static BatchCallback batches_to(EventLog& events) {
        return [&events](const core::AudioBatch& batch) { events.add(batch_entry(batch)); };
    }
    static StatusCallback statuses_to(EventLog& events) {
        return [&events](const std::string& text) { events.add(text); };
    }
    // Starts a run logging into `events` and waits for its first pass to end with `counts`.
    static void start_and_settle(FakeBackend& backend, EventLog& events, const std::string& counts,
                                 std::optional<CaptureDeviceSelection> selection = std::nullopt) {
        // Taken before the start, so an equal entry from an earlier run in the same log cannot
        // satisfy the wait below.
        const std::size_t mark = events.size();
        backend.start(batches_to(events), statuses_to(events), {}, std::move(selection));
        // A failed assertion here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(events.wait_for(counts, mark)) << ::testing::PrintToString(events.entries());
    }
    // Expects exactly one worker ever made for the key, since stopped and replaced workers stay in
    // the platform's list. The check records a failure without aborting; the result is then the
    // newest worker, or null if there is none.
    std::shared_ptr<FakeWorkerState> only_worker(const std::string& key) {
        auto found = platform->workers_for(key);
        EXPECT_EQ(found.size(), 1u) << key;
        return found.empty() ? nullptr : found.back();
    }
    // The new list counts from the backend's next listing, which is why the tests follow this with
    // pass() or a start.
    void set_devices(std::vector<CaptureDevice> devices) {
        platform->update([&](FakePlatform& p) { p.devices = std::move(devices); });
    }

    // Declared before the variable below, whose initializer reads this path. Members are destroyed
    // in reverse order, so the folder outlasts the setting that points to it.
    tindrel::testing::TempDir data_dir_;
    tindrel::testing::ScopedEnv data_dir_env_{"TINDREL_DATA_DIR", data_dir_.path().string()};
    // Shared with the backends that make() builds, so a test can still read the counters after its
    // backend is destroyed.
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    EventLog log;  // outlives every backend of a test
};

TEST_F(CaptureBackend, FollowsDevicesThatAppearAndDisappear) {
    set_devices({fake_device("mic", Source::self), fake_device("out.monitor", Source::remote)});
    auto backend = make();
    start_and_settle(*backend, log, "Fake: 1 inputs, 1 outputs");
    EXPECT_EQ(without_listening(log.entries()),
              (std::vector<std::string>{"Started capture: mic", "Started capture: out.monitor",
                                        "Fake: 1 inputs, 1 outputs"}));
    EXPECT_EQ(log.count(LISTENING), 1);

    only_worker("mic")->emit_one();
    ASSERT_TRUE(log.wait_for("batch mic 0"));

    // The output goes away and a second microphone comes: no selection held, so every device.
    set_devices({fake_device("usb", Source::self), fake_device("mic", Source::self)});
    std::size_t mark = log.size();
    backend->pass();
    // Removal comes before the new start, and the tail before the "Stopped capture" line, because
    // the worker's last batch is still let through. The mic worker is wanted before and after, so
    // nothing is logged for it; the counts go from 1 and 1 to 2 and 0.
    EXPECT_EQ(log.since(mark),
              (std::vector<std::string>{"batch out.monitor tail", "Stopped capture: out.monitor",
                                        "Started capture: usb", "Fake: 2 inputs, 0 outputs"}));
    EXPECT_EQ(only_worker("out.monitor")->stop_calls, 1);

    mark = log.size();
    // With nothing changed a pass is silent: the counts status comes only when the numbers differ
    // from those last reported.
    backend->pass();
    EXPECT_TRUE(log.since(mark).empty()) << ::testing::PrintToString(log.since(mark));

    std::vector<std::string> keys;
    for (const CaptureDevice& device : backend->list_capture_devices()) keys.push_back(device.name);
    // The platform lists usb before mic, but the result comes back in name order.
    EXPECT_EQ(keys, (std::vector<std::string>{"mic", "usb"}));

    mark = log.size();
    backend->stop();
    const std::vector<std::string> stopping = log.since(mark);
    ASSERT_FALSE(stopping.empty());
    // "Stopped" closes the run's log, so the tails counted below were delivered before it.
    EXPECT_EQ(stopping.back(), "Stopped");
    EXPECT_EQ(log.count("batch mic tail"), 1);
    EXPECT_EQ(log.count("batch usb tail"), 1);
    EXPECT_EQ(only_worker("mic")->stop_calls, 1);
    EXPECT_EQ(only_worker("usb")->stop_calls, 1);
    // The watch thread was woken out of its long wait, so it ended within the first join.
    EXPECT_EQ(platform->after_stop_requested_calls, 1);
    EXPECT_EQ(platform->after_first_watch_join_calls, 0);
}

TEST_F(CaptureBackend, ADeadWorkerIsReplacedInTheSamePassAndReportedOnce) {
    set_devices({fake_device("mic", Source::self), fake_device("out.monitor", Source::remote)});
    auto backend = make();
    start_and_settle(*backend, log, "Fake: 1 inputs, 1 outputs");
    auto first = only_worker("mic");
    first->update([](FakeWorkerState& s) { s.die = true; });
    // The pass must find the thread already ended. Without this wait it could see a live worker
    // and have nothing to replace.
    ASSERT_TRUE(eventually([&] { return !first->thread_alive(); }));

    std::size_t mark = log.size();
    backend->pass();
    // Same counts after the restart: no counts status.
    EXPECT_EQ(log.since(mark), (std::vector<std::string>{"Capture stopped: mic", "Started capture: mic"}));
    // A worker that died by itself is still stopped once before its replacement takes over.
    EXPECT_EQ(first->stop_calls, 1);
    auto made = platform->workers_for("mic");
    // The dead worker stays in the platform's list, so the replacement is the second entry.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_TRUE(made.back()->thread_alive());

    mark = log.size();
    backend->pass();
    EXPECT_TRUE(log.since(mark).empty()) << ::testing::PrintToString(log.since(mark));
    made.back()->emit_one();
    EXPECT_TRUE(log.wait_for("batch mic 0"));
    backend->stop();
}

TEST_F(CaptureBackend, AFailedListingLeavesTheWorkersAloneUnlessThePlatformWantsOtherwise) {
    set_devices({fake_device("mic", Source::self), fake_device("out.monitor", Source::remote)});
    auto backend = make();
    start_and_settle(*backend, log, "Fake: 1 inputs, 1 outputs");
    platform->update([](FakePlatform& p) { p.listing_error = "pactl vanished"; });
    std::size_t mark = log.size();
    backend->pass();
    backend->pass();
    // A listing error is reported on every pass that meets it, unlike the counts: two passes give
    // two equal entries.
    EXPECT_EQ(log.since(mark), (std::vector<std::string>{"Could not list fake devices: pactl vanished",
                                                         "Could not list fake devices: pactl vanished"}));
    for (const char* key : {"mic", "out.monitor"}) {
        EXPECT_EQ(only_worker(key)->request_stop_calls, 0) << key;
        EXPECT_TRUE(only_worker(key)->thread_alive()) << key;
    }

    // A platform that names what it still wants after a failed listing gets exactly that.
    platform->update([](FakePlatform& p) {
        // This list takes the place of the failed listing. The error is still reported, and mic,
        // which the list leaves out, is stopped, so the counts become 0 and 1.
        p.after_listing_failure = std::vector<CaptureDevice>{fake_device("out.monitor", Source::remote)};
    });
    mark = log.size();
    backend->pass();
    EXPECT_EQ(log.since(mark), (std::vector<std::string>{"Could not list fake devices: pactl vanished",
                                                         "batch mic tail", "Stopped capture: mic",
                                                         "Fake: 0 inputs, 1 outputs"}));
    backend->stop();
}

TEST_F(CaptureBackend, AMissingExactDeviceStopsEveryWorkerUntilItReturns) {
    const std::vector<CaptureDevice> all = {fake_device("mic", Source::self, true),
                                            fake_device("usb", Source::self),
                                            fake_device("out.monitor", Source::remote)};
    set_devices(all);
    // The first choice is for the self side and names one exact device; the second leaves the
    // remote side on automatic, which picks out.monitor here.
    auto backend = make(choose("usb", std::string(AUDIO_DEVICE_AUTO)));
    start_and_settle(*backend, log, "Fake: 1 inputs, 1 outputs");
    EXPECT_TRUE(platform->workers_for("mic").empty());

    set_devices({all[0], all[2]});
    std::size_t mark = log.size();
    backend->pass();
    const std::vector<std::string> pass = log.since(mark);
    // The out.monitor worker is stopped although its device is still listed: one missing exact
    // device leaves nothing wanted on either side.
    EXPECT_EQ(statuses_only(pass),
              (std::vector<std::string>{"Selected self audio device is unavailable: usb",
                                        "Stopped capture: out.monitor", "Stopped capture: usb",
                                        "Fake: 0 inputs, 0 outputs"}));
    EXPECT_EQ(std::count(pass.begin(), pass.end(), "batch usb tail"), 1);
    EXPECT_EQ(std::count(pass.begin(), pass.end(), "batch out.monitor tail"), 1);
    EXPECT_TRUE(platform->workers_for("mic").empty()) << "no fallback to another device";

    mark = log.size();
    backend->pass();
    // The unavailable status repeats while the device is missing. The counts stay at 0 and 0 and
    // are not logged again.
    EXPECT_EQ(log.since(mark), (std::vector<std::string>{"Selected self audio device is unavailable: usb"}));

    set_devices(all);
    mark = log.size();
    backend->pass();
    // Workers start in name order, not listing order: usb is listed before out.monitor but starts
    // after it.
    EXPECT_EQ(log.since(mark),
              (std::vector<std::string>{"Started capture: out.monitor", "Started capture: usb",
                                        "Fake: 1 inputs, 1 outputs"}));
    backend->stop();
}

TEST_F(CaptureBackend, AWorkerWhoseStartFailsIsStoppedReportedAndTriedAgainNextPass) {
    set_devices({fake_device("mic", Source::self), fake_device("out.monitor", Source::remote)});
    platform->update([](FakePlatform& p) { p.failing_starts = {"mic"}; });
    auto backend = make();
    start_and_settle(*backend, log, "Fake: 0 inputs, 1 outputs");
    // One failed start does not end the pass. The output still starts, and the counts cover
    // running workers only, hence 0 inputs.
    EXPECT_EQ(without_listening(log.entries()),
              (std::vector<std::string>{"Could not start mic: device busy", "Started capture: out.monitor",
                                        "Fake: 0 inputs, 1 outputs"}));
    auto failed = only_worker("mic");
    // The failed worker is stopped even though it never got as far as started, so anything a
    // partial start left behind gets its clean-up call.
    EXPECT_EQ(failed->stop_calls, 1);
    EXPECT_FALSE(failed->started);

    std::size_t mark = log.size();
    backend->pass();
    EXPECT_EQ(log.since(mark), (std::vector<std::string>{"Could not start mic: device busy"}));
    // A retry builds a new worker and does not reuse the failed one, so two passes leave two in
    // the list.
    EXPECT_EQ(platform->workers_for("mic").size(), 2u);

    platform->update([](FakePlatform& p) { p.failing_starts.clear(); });
    mark = log.size();
    backend->pass();
    EXPECT_EQ(log.since(mark),
              (std::vector<std::string>{"Started capture: mic", "Fake: 1 inputs, 1 outputs"}));
    backend->stop();
}

TEST_F(CaptureBackend, ASecondStartWhileRunningChangesNothing) {
    set_devices({fake_device("mic", Source::self)});
    auto backend = make();
    start_and_settle(*backend, log, "Fake: 1 inputs, 0 outputs");
    EventLog other;
    // Had the backend kept this selection, the next pass would act on it. The explicit pass below
    // is what makes the live mic worker a real check.
    backend->start(batches_to(other), statuses_to(other), {}, choose(std::nullopt, std::nullopt));
    backend->pass();
    only_worker("mic")->emit_one();
    ASSERT_TRUE(log.wait_for("batch mic 0"));
    EXPECT_TRUE(only_worker("mic")->thread_alive()) << "the second selection was not taken";
    backend->stop();
    // Neither batches nor statuses, "Stopped" included, went to the callbacks of the ignored
    // start.
    EXPECT_TRUE(other.entries().empty()) << ::testing::PrintToString(other.entries());
    EXPECT_EQ(log.count("batch mic tail"), 1);
}

TEST_F(CaptureBackend, StartRefusesWhileThePreviousWatcherIsStillStopping) {
    set_devices({fake_device("mic", Source::self)});
    auto backend = make(std::nullopt, 0.02);
    start_and_settle(*backend, log, "Fake: 1 inputs, 0 outputs");

    // Holds the watch thread inside its next listing.
    const auto catch_watcher_in_listing = [&](bool released_by_first_join) {
        int listings = 0;
        platform->update([&](FakePlatform& p) {
            listings = p.listings;
            p.block_listing = true;
            p.unblock_listing_on_first_join = released_by_first_join;
        });
        return eventually([&] { return platform->listing_count() > listings; });
    };

    // A watch thread caught in a listing that the platform's step after the first join ends.
    ASSERT_TRUE(catch_watcher_in_listing(true));
    // The first join runs out, the platform's step then releases the listing, and the watch thread
    // can end before stop gives up. That is why the next start is accepted.
    backend->stop();
    EXPECT_EQ(platform->after_first_watch_join_calls, 1);
    EXPECT_NO_THROW(start_and_settle(*backend, log, "Started capture: mic"));

    // One that nothing ends in time: stop gives up on it and start refuses until it has ended.
    ASSERT_TRUE(catch_watcher_in_listing(false));
    backend->stop();
    // The counter runs over the whole test: one for the stop above and one for this.
    EXPECT_EQ(platform->after_first_watch_join_calls, 2);
    const std::size_t mark = log.size();
    EventLog refused;
    try {
        backend->start(batches_to(refused), statuses_to(refused));
        FAIL() << "started while the old watcher runs";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Previous fake capture watcher is still stopping.");
    }
    EXPECT_TRUE(refused.entries().empty());
    EXPECT_EQ(log.since(mark), std::vector<std::string>{});

    // Released, the old pass starts nothing: its run is over.
    const std::size_t mic_workers = platform->workers_for("mic").size();
    platform->update([](FakePlatform& p) { p.block_listing = false; });
    EventLog next;
    ASSERT_TRUE(eventually([&] {
        try {
            // Throws until the old watch thread has ended, so it is tried repeatedly. The first
            // call that returns has started the new run.
            backend->start(batches_to(next), statuses_to(next));
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }));
    ASSERT_TRUE(next.wait_for("Fake: 1 inputs, 0 outputs"));
    EXPECT_EQ(platform->workers_for("mic").size(), mic_workers + 1);
    backend->stop();
}

TEST_F(CaptureBackend, AfterStopNoBatchReachesTheCallbackEvenFromAThreadStillEmitting) {
    set_devices({fake_device("mic", Source::self)});
    auto backend = make();
    start_and_settle(*backend, log, "Fake: 1 inputs, 0 outputs");
    auto lingering = only_worker("mic");
    lingering->update([](FakeWorkerState& s) { s.linger = true; });
    // Batch 3 shows that the thread is emitting by itself and that its batches get through while
    // the gate is open.
    ASSERT_TRUE(log.wait_for("batch mic 3"));

    backend->stop();
    EXPECT_TRUE(lingering->thread_alive()) << "the fake thread was meant to outlive its stop";
    const std::size_t mark = log.size();
    const int emitted = lingering->lingering_emits;
    // Waits for more than 50 further emits after the mark. Without them an empty log could just
    // mean that the thread had gone quiet.
    ASSERT_TRUE(eventually([&] { return lingering->lingering_emits > emitted + 50; }));
    for (const std::string& entry : log.since(mark)) EXPECT_FALSE(entry.starts_with("batch ")) << entry;
    EXPECT_EQ(log.count("Stopped"), 1);

    lingering->update([](FakeWorkerState& s) { s.linger = false; });
    ASSERT_TRUE(eventually([&] { return !lingering->thread_alive(); }));
    EXPECT_EQ(log.count("batch mic tail"), 0) << "its tail came after the gates closed";
}

TEST_F(CaptureBackend, AWorkerStartedWhileTheBackendStopsIsStoppedAtOnce) {
    set_devices(
        {fake_device("a", Source::self), fake_device("b", Source::self), fake_device("c", Source::remote)});
    // The first pass hangs in the start of a, with b and c still to come after it.
    platform->update([](FakePlatform& p) { p.blocking_starts = {"a"}; });
    auto backend = make();
    // Called directly because start_and_settle would wait for a counts status that this run never
    // reaches.
    backend->start(batches_to(log), statuses_to(log));
    ASSERT_TRUE(eventually([&] {
        auto made = platform->workers_for("a");
        if (made.empty()) return false;
        // The field is read straight from the worker's state here, not through update(), so the
        // test takes the lock itself.
        std::lock_guard lock(made.front()->mutex);
        return !made.front()->release_start;
    }));

    // Runs on another thread so that this one stays free to release the blocked start.
    auto stopped = std::async(std::launch::async, [&] { backend->stop(); });
    // The start may be released only once the stop request is in. Released earlier, a could start
    // normally and be reported as started.
    ASSERT_TRUE(eventually([&] { return platform->after_stop_requested_calls == 1; }));
    platform->update([](FakePlatform& p) { p.blocking_starts.clear(); });
    ASSERT_EQ(stopped.wait_for(MUST_HAPPEN), std::future_status::ready);
    // Rethrows here whatever stop() may have thrown on its own thread.
    stopped.get();

    EXPECT_EQ(only_worker("a")->stop_calls, 1);
    EXPECT_FALSE(only_worker("a")->thread_alive());
    EXPECT_EQ(log.count("Started capture: a"), 0);
    // The pass checks for the stop between devices, so no worker is even made for b or c.
    EXPECT_TRUE(platform->workers_for("b").empty());
    EXPECT_TRUE(platform->workers_for("c").empty());
    EXPECT_EQ(log.entries().back(), "Stopped");
}

TEST_F(CaptureBackend, StopReportsFailuresGoesOnAndDeliversEveryTailFirst) {
    set_devices({fake_device("mic", Source::self), fake_device("out.monitor", Source::remote)});
    // Three failures at once: one worker's stop request, the other worker's stop, and the
    // platform's own stop steps. The last leaves no status, as the two worker messages and
    // "Stopped" are all that is expected below.
    platform->update([](FakePlatform& p) {
        p.failing_request_stops = {"mic"};
        p.failing_stops = {"out.monitor"};
        p.failing_stop_steps = true;
    });
    auto backend = make();
    start_and_settle(*backend, log, "Fake: 1 inputs, 1 outputs");
    const std::size_t mark = log.size();
    backend->stop();
    const std::vector<std::string> stopping = log.since(mark);
    EXPECT_EQ(statuses_only(stopping),
              (std::vector<std::string>{"Could not request stop for mic: no reply",
                                        "Could not fully stop out.monitor: stuck", "Stopped"}));
    EXPECT_EQ(std::count(stopping.begin(), stopping.end(), "batch mic tail"), 1);
    EXPECT_EQ(std::count(stopping.begin(), stopping.end(), "batch out.monitor tail"), 1);
    EXPECT_EQ(stopping.back(), "Stopped");
    // The failed request did not make the backend skip the actual stop of mic.
    EXPECT_EQ(only_worker("mic")->stop_calls, 1);
    EXPECT_EQ(only_worker("out.monitor")->stop_calls, 1);
    EXPECT_EQ(platform->after_stop_requested_calls, 1);
    // The run's gate was closed in spite of every failure.
    only_worker("mic")->run_callback(fake_batch("mic", 7));
    EXPECT_EQ(log.count("batch mic 7"), 0);
}

// Stop drains every worker at once (each reads what its source still holds), before any is
// stopped; a pass that stops a worker whose device went away does not wait for a drain.
TEST_F(CaptureBackend, StopDrainsAllWorkersAtOnceAndAPassStopsWithoutADrain) {
    set_devices({fake_device("mic", Source::self), fake_device("out.monitor", Source::remote),
                 fake_device("usb", Source::self)});
    auto backend = make();
    start_and_settle(*backend, log, "Fake: 2 inputs, 1 outputs");
    set_devices({fake_device("mic", Source::self), fake_device("out.monitor", Source::remote)});
    backend->pass();
    EXPECT_EQ(only_worker("usb")->request_drain_calls, 0);
    // A lower bound only, because stopping a worker may ask it to stop more than once.
    EXPECT_GE(only_worker("usb")->request_stop_calls, 1);
    EXPECT_EQ(only_worker("usb")->stop_calls, 1);
    // Clears the calls of the passes so far, leaving only what stop() does in the comparison
    // below.
    platform->update([](FakePlatform& p) { p.worker_calls.clear(); });

    backend->stop();
    std::vector<std::string> calls;
    platform->update([&](FakePlatform& p) { calls = p.worker_calls; });
    // Both drain requests come before the first stop. Handling the workers one by one would give
    // "drain mic", "stop mic" and so on, making the second wait for the first.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"drain mic", "drain out.monitor", "stop mic", "stop out.monitor"}));
    for (const char* key : {"mic", "out.monitor"}) {
        EXPECT_EQ(only_worker(key)->request_drain_calls, 1) << key;
        EXPECT_EQ(log.count(std::string("batch ") + key + " tail"), 1) << key;
    }
}

TEST_F(CaptureBackend, ASelectionStaysForLaterRunsAndEachRunHasItsOwnGate) {
    set_devices({fake_device("mic", Source::self, true), fake_device("usb", Source::self),
                 fake_device("out.monitor", Source::remote)});
    auto backend = make();
    // The selection comes with the start, not the constructor: usb for self and nothing for
    // remote, hence 1 input and 0 outputs although out.monitor is listed.
    start_and_settle(*backend, log, "Fake: 1 inputs, 0 outputs",
                     choose("usb", std::string(AUDIO_DEVICE_DISABLED)));
    backend->stop();
    auto first_run = only_worker("usb");

    EventLog second;
    // A start without a selection keeps the previous one, so usb is captured again and mic is not.
    start_and_settle(*backend, second, "Fake: 1 inputs, 0 outputs");
    EXPECT_EQ(without_listening(second.entries()),
              (std::vector<std::string>{"Started capture: usb", "Fake: 1 inputs, 0 outputs"}));
    // The list holds the workers of both runs, and the newest is last.
    auto second_run = platform->workers_for("usb").back();
    ASSERT_NE(first_run, second_run);

    const std::size_t mark = log.size();
    second_run->emit_one();
    ASSERT_TRUE(second.wait_for("batch usb 0"));
    first_run->run_callback(fake_batch("usb", 99));  // the first run's gate is closed for good
    EXPECT_EQ(log.since(mark), std::vector<std::string>{});
    // The old worker's batch does not leak into the new run's log either, even though the same
    // device is being captured again.
    EXPECT_EQ(second.count("batch usb 99"), 0);
    backend->stop();
}

TEST_F(CaptureBackend, TheWatchLoopPassesAgainEveryIntervalUntilStopped) {
    set_devices({fake_device("mic", Source::self)});
    auto backend = make(std::nullopt, 0.01);
    start_and_settle(*backend, log, "Fake: 1 inputs, 0 outputs");
    // Five listings need the first pass and four more from the loop, since this test never calls
    // pass().
    EXPECT_TRUE(eventually([&] { return platform->listing_count() >= 5; }));
    backend->stop();
    const int listings = platform->listing_count();
    // Ten intervals of 0.01 seconds, long enough for a loop that was still running to list again.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(platform->listing_count(), listings);
    EXPECT_EQ(log.count("Started capture: mic"), 1);
    // At least five passes ran, yet the start and the counts were each logged once.
    EXPECT_EQ(log.count("Fake: 1 inputs, 0 outputs"), 1);
}

TEST_F(CaptureBackend, DestroyingARunningBackendStopsItOnce) {
    set_devices({fake_device("mic", Source::self)});
    auto backend = make(std::nullopt, 0.01);
    start_and_settle(*backend, log, "Fake: 1 inputs, 0 outputs");
    // The destructor does the whole stop before it returns, so the tail and "Stopped" can be
    // checked at once without waiting.
    backend.reset();
    EXPECT_EQ(only_worker("mic")->stop_calls, 1);
    EXPECT_EQ(log.count("batch mic tail"), 1);
    EXPECT_EQ(log.count("Stopped"), 1);
    const int listings = platform->listing_count();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(platform->listing_count(), listings) << "the watch thread still runs";
}

}  // namespace
}  // namespace tindrel::audio
