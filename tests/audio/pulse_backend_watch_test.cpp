// The event-driven device watch of the Linux backend against a fake platform layer whose event
// stream is a real child process the test writes lines into.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse/linux_pulse_backend.h"
#include "support/processes.h"

namespace tindrel::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lists no devices and notes when each pass asked; `subscribe` hands out a `cat` whose input the
// test holds, so every line the test writes is one server event.
class EventFake : public PulseCommands {
public:
    // One call counts as one pass, stamped with the time it was made. The empty listing leaves a
    // pass with no source to capture, which is why `record` can simply throw.
    std::string list_sources() override {
        std::lock_guard lock(mutex_);
        passes_.push_back(Clock::now());
        changed_.notify_all();
        return "";
    }
    std::optional<std::string> default_source() override { return std::nullopt; }
    std::optional<std::string> default_sink() override { return std::nullopt; }
    // Each call starts a new `cat` and keeps a shared reference to it, so the test can write to or
    // close the same process that the backend reads from. With `subscribe_error` set, it throws
    // before any process exists and `subscription_` stays null.
    std::shared_ptr<core::ChildProcess> subscribe() override {
        if (subscribe_error) throw PulseCommandError(*subscribe_error);
        std::lock_guard lock(mutex_);
        core::SpawnOptions spawn;
        spawn.argv = {"cat"};
        spawn.stdin_mode = core::StreamMode::pipe;
        spawn.stdout_mode = core::StreamMode::pipe;
        subscription_ = std::make_shared<core::ChildProcess>(spawn);
        changed_.notify_all();
        return subscription_;
    }
    std::shared_ptr<core::ChildProcess> record(const std::string&, int, int) override {
        throw PulseCommandError("no capture in this test");
    }

    // Returns null if no subscription came within 20 seconds, so callers must check the result
    // before using it.
    std::shared_ptr<core::ChildProcess> wait_for_subscription() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 20s, [&] { return subscription_ != nullptr; });
        return subscription_;
    }
    // The time of pass `n` (1-based), waiting for it up to `limit`.
    std::optional<Clock::time_point> pass(std::size_t n, std::chrono::seconds limit = 20s) {
        // A pass that has already happened is returned at once, because the predicate is checked
        // before any waiting. `n` must be at least 1, since the time is read at index `n - 1`.
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return passes_.size() >= n; })) return std::nullopt;
        return passes_[n - 1];
    }
    std::size_t pass_count() {
        std::lock_guard lock(mutex_);
        return passes_.size();
    }

    // Read by `subscribe` without the lock, so it has to be set before the backend starts.
    std::optional<std::string> subscribe_error;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> passes_;
    std::shared_ptr<core::ChildProcess> subscription_;
};

// Collects status texts that may arrive from several threads. The callback holds a pointer to this
// object, so the log must stay alive and in place while the backend can still report.
struct StatusLog {
    std::mutex mutex;
    std::vector<std::string> texts;
    StatusCallback callback() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex);
            texts.push_back(text);
        };
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return texts;
    }
};

// The caller supplies the newlines, and one call may carry several events. A failed ASSERT leaves
// only this helper, not the test that called it.
void write_lines(core::ChildProcess& subscription, const std::string& text) {
    ASSERT_TRUE(core::write_all_no_sigpipe(subscription.stdin_pipe().get(), text.data(), text.size()));
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

TEST(LinuxPulseAudioBackendWatch, ABurstOfEventsGivesOnePassAndLeavesThePeriodicPassesWhereTheyWere) {
    auto fake = std::make_shared<EventFake>();
    const double interval = 3.0;
    LinuxPulseAudioBackend backend(16000, 1, 30, interval, std::nullopt, fake);
    StatusLog statuses;
    backend.start([](const core::AudioBatch&) {}, statuses.callback());
    const auto first = fake->pass(1);
    ASSERT_TRUE(first);
    auto subscription = fake->wait_for_subscription();
    ASSERT_TRUE(subscription);

    // What every pass itself causes: its pactl calls come and go as clients, parec adds streams.
    std::string own_traces;
    for (int client = 4; client < 10; ++client) {
        for (const char* kind : {"new", "change", "remove"})
            own_traces += std::string("Event '") + kind + "' on client #" + std::to_string(client) + "\n";
    }
    // These stream names begin with "source" and "sink" just like the device events below, so a
    // filter that matched the bare prefix would wrongly cause a pass here.
    own_traces += "Event 'new' on source-output #0\nEvent 'remove' on sink-input #3\n";
    write_lines(*subscription, own_traces);
    // The wait must stay below the 3 second interval, or the periodic pass would raise the count
    // to 2 without any event.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(fake->pass_count(), 1U) << "events about clients and streams caused a pass";

    // Taken before the first write, so the time the writes take cannot make the measured delay
    // look too short.
    const auto burst = Clock::now();
    write_lines(*subscription, "Event 'new' on sink #1\n");
    write_lines(*subscription, "Event 'new' on source #2\nEvent 'change' on server #-1\n");
    std::this_thread::sleep_for(100ms);
    write_lines(*subscription, "Event 'change' on source #2\n");

    const auto event_pass = fake->pass(2);
    ASSERT_TRUE(event_pass);
    EXPECT_GE(seconds_between(burst, *event_pass), EVENT_RECONCILE_DELAY_SECONDS);
    EXPECT_LT(seconds_between(*first, *event_pass), interval) << "the burst gave no pass of its own";

    // With the first pass at 0 s and the event pass at, say, 1.8 s, the periodic pass is due at
    // 3.0 s, a gap of 1.2 s. A second pass from the burst would come before 3.0 s, and a timer
    // restarted by the event pass would fire only at 4.8 s, a gap of the full interval.
    const auto periodic_pass = fake->pass(3);
    ASSERT_TRUE(periodic_pass);
    EXPECT_GE(seconds_between(*first, *periodic_pass), interval) << "the burst gave more than one pass";
    EXPECT_LT(seconds_between(*event_pass, *periodic_pass), interval)
        << "the event pass moved the periodic deadline";

    backend.stop();
    EXPECT_TRUE(tindrel::testing::wait_until_gone(subscription->pid())) << "stop left the event subscription running";
    const auto texts = statuses.snapshot();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Listening through PulseAudio devices"), 1);
    EXPECT_EQ(texts.back(), "Stopped");
}

TEST(LinuxPulseAudioBackendWatch, AnEndedOrMissingEventStreamLeavesThePeriodicPasses) {
    for (const bool fails_to_start : {false, true}) {
        SCOPED_TRACE(fails_to_start ? "subscription does not start" : "subscription ends");
        auto fake = std::make_shared<EventFake>();
        if (fails_to_start) fake->subscribe_error = "pactl was not found on the program search path";
        LinuxPulseAudioBackend backend(16000, 1, 30, 0.4, std::nullopt, fake);
        StatusLog statuses;
        backend.start([](const core::AudioBatch&) {}, statuses.callback());
        ASSERT_TRUE(fake->pass(1));
        if (!fails_to_start) {
            auto subscription = fake->wait_for_subscription();
            ASSERT_TRUE(subscription);
            subscription->close_stdin();  // cat ends: the event stream is over
        }
        // Counted from the present total, because passes may already have run while the stream was
        // ending. Three more at 0.4 s each take a little over a second.
        const auto before = fake->pass_count();
        EXPECT_TRUE(fake->pass(before + 3)) << "no periodic passes after the event stream was gone";
        backend.stop();

        std::vector<std::string> expected{"Listening through PulseAudio devices"};
        if (fails_to_start)
            expected.push_back("Could not subscribe to PulseAudio events: pactl was not found on the program search path");
        // Expected once although at least four passes ran: the whole lists are compared, so a pass
        // that repeated an unchanged device count would fail the test.
        expected.push_back("PulseAudio: 0 inputs, 0 outputs");
        expected.push_back("Stopped");
        auto texts = statuses.snapshot();
        // The start status and the first pass's texts come from two threads in either order.
        std::sort(texts.begin(), texts.end() - 1);
        // The last element stays out of the sort, so "Stopped" must really be the final status.
        // The expected list needs sorting too, as "Could not subscribe" was added after
        // "Listening" but sorts before it.
        std::sort(expected.begin(), expected.end() - 1);
        EXPECT_EQ(texts, expected);
    }
}

}  // namespace
}  // namespace tindrel::audio
