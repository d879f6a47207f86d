/*
 * Lets a test drive a ReconcilingBackend without real audio devices. The test writes listings,
 * errors and blocks into a shared FakePlatform; FakeBackend answers the base class from it and
 * records a FakeWorkerState there for each worker it makes. The test finds that state by device
 * name and steers its capture thread through flags. Both shared objects have a mutex and a
 * condition variable, so a change that a thread may be waiting for goes through update(), which
 * locks and notifies. Where both mutexes are held, the platform's is taken first.
 */
#pragma once

// A platform for the device-watch machinery whose listing the test sets and whose workers run real
// capture threads that emit when told, die when told, or linger past their stop.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/internal/batch_callback_gate.h"
#include "audio/internal/reconciling_backend.h"
#include "capture_test_devices.h"
#include "core/daemon_thread.h"

namespace tindrel::audio::testing {

using namespace std::chrono_literals;

// Only reached when something that must happen does not.
inline constexpr auto MUST_HAPPEN = std::chrono::seconds(20);

// Polls on the caller's thread with no lock held, so the condition must do its own locking. It is
// tried before the clock is looked at: one that already holds returns at once, and a false result
// costs the full 20 seconds.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + MUST_HAPPEN;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Statuses and delivered batches in the order they arrived, from any thread.
class EventLog {
public:
    void add(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Take `mark` from size() before the action under test, so that equal entries from earlier are
    // left out. A mark past the end is cut to the size: mark 5 with 3 entries gives an empty list,
    // not an iterator out of range.
    std::vector<std::string> since(std::size_t mark) const {
        std::lock_guard lock(mutex_);
        const auto from = static_cast<std::ptrdiff_t>(std::min(mark, entries_.size()));
        return {entries_.begin() + from, entries_.end()};
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    int count(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(entries_.begin(), entries_.end(), entry));
    }
    // Waits until `entry` is logged at or after position `mark`.
    bool wait_for(const std::string& entry, std::size_t mark = 0) const {
        return eventually([&] {
            std::lock_guard lock(mutex_);
            return std::find(entries_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, entries_.size())),
                             entries_.end(), entry) != entries_.end();
        });
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A batch a fake capture thread emits: numbered, or the tail (-1) it hands over when it stops.
inline core::AudioBatch fake_batch(const std::string& key, int number) {
    core::AudioBatch batch;
    batch.started_at = number;
    batch.ended_at = number + 0.03;
    batch.sample_rate = 16000;
    batch.device_name = key;
    return batch;
}

// Any negative start reads as the tail, so fake_batch("mic", -1) becomes "batch mic tail" and
// number 2 becomes "batch mic 2".
inline std::string batch_entry(const core::AudioBatch& batch) {
    const std::string what =
        batch.started_at < 0 ? "tail" : std::to_string(static_cast<int>(batch.started_at));
    return "batch " + batch.device_name.value_or("?") + " " + what;
}

// Everything one fake worker shares with its capture thread and with the test; outlives both.
struct FakeWorkerState {
    FakeWorkerState(CaptureDevice d, const BatchCallback& callback)
        : device(std::move(d)), run_callback(callback), gate(callback) {}

    const CaptureDevice device;
    const BatchCallback run_callback;  // the backend's gated callback, as the worker got it
    BatchCallbackGate gate;            // the worker's own

    std::mutex mutex;
    std::condition_variable changed;
    bool stop_flag = false;
    bool die = false;            // the capture thread returns at once, without a tail
    bool linger = false;         // the capture thread ignores its stop and keeps emitting
    bool release_start = true;   // false: start() blocks until it is set
    // A count and not a flag, so three quick calls of emit_one() give three batches even if the
    // thread wakes once.
    int pending_emits = 0;
    bool started = false;
    std::atomic<int> request_stop_calls{0};
    std::atomic<int> request_drain_calls{0};
    std::atomic<int> stop_calls{0};
    std::atomic<int> lingering_emits{0};
    std::shared_ptr<core::DaemonThread> thread;  // set by start()

    bool thread_alive() {
        std::lock_guard lock(mutex);
        return thread && thread->is_alive();
    }

    // `change` runs with the mutex held and must not call thread_alive(), emit_one() or update(),
    // which would lock it again. The notification wakes the capture thread's wait, which rechecks
    // its flags.
    void update(const std::function<void(FakeWorkerState&)>& change) {
        {
            std::lock_guard lock(mutex);
            change(*this);
        }
        changed.notify_all();
    }
    void emit_one() {
        update([](FakeWorkerState& s) { ++s.pending_emits; });
    }
};

// The capture thread: emits on request, and on its stop hands over a tail through its gate.
inline void fake_capture(const std::shared_ptr<FakeWorkerState>& state) {
    int number = 0;
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] {
            return state->pending_emits > 0 || state->linger || state->die || state->stop_flag;
        });
        // Pending emits come first, so two of them together with a stop still give batches 0 and 1
        // and then the tail, and a thread told to die delivers them before it returns.
        if (state->pending_emits > 0) {
            --state->pending_emits;
            // The callback runs without the mutex, so it may block while a test or stop() goes on
            // changing the state.
            lock.unlock();
            state->gate.emit(fake_batch(state->device.name, number++));
            lock.lock();
        } else if (state->linger) {
            // A thread that outlived its stop, going straight to the run's callback.
            lock.unlock();
            state->run_callback(fake_batch(state->device.name, number++));
            ++state->lingering_emits;
            std::this_thread::sleep_for(1ms);
            lock.lock();
        } else if (state->die) {
            return;
        } else {
            // Reached with stop_flag set and nothing else left to do; a thread whose linger is
            // cleared after its stop also ends here, with a tail.
            break;
        }
    }
    lock.unlock();
    state->gate.emit(fake_batch(state->device.name, -1));
}

struct FakePlatform {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<CaptureDevice> devices;
    std::optional<std::string> listing_error;
    std::optional<std::vector<CaptureDevice>> after_listing_failure;
    bool block_listing = false;
    // Lets a listing stay blocked until the base class calls after_first_watch_join(), which then
    // clears block_listing.
    bool unblock_listing_on_first_join = false;
    bool failing_stop_steps = false;  // the platform's own steps of the stop throw
    int listings = 0;
    std::set<std::string> failing_starts, failing_request_stops, failing_stops;
    std::set<std::string> blocking_starts;
    // States stay here after their worker is gone, so workers_for() gives successive workers of
    // one device in the order they were made.
    std::vector<std::shared_ptr<FakeWorkerState>> made;
    std::atomic<int> after_stop_requested_calls{0};
    std::atomic<int> after_first_watch_join_calls{0};
    std::vector<std::string> worker_calls;  // "drain KEY", "stop KEY", in order

    void update(const std::function<void(FakePlatform&)>& change) {
        {
            std::lock_guard lock(mutex);
            change(*this);
        }
        changed.notify_all();
    }
    std::vector<std::shared_ptr<FakeWorkerState>> workers_for(const std::string& key) {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<FakeWorkerState>> found;
        for (const auto& state : made) {
            if (state->device.name == key) found.push_back(state);
        }
        return found;
    }
    int listing_count() {
        std::lock_guard lock(mutex);
        return listings;
    }
};

class FakeWorker : public CaptureWorkerHandle {
public:
    FakeWorker(std::shared_ptr<FakeWorkerState> state, std::shared_ptr<FakePlatform> platform)
        : state_(std::move(state)), platform_(std::move(platform)) {}

    const CaptureDevice& device() const override { return state_->device; }

    // Blocked first, then checked for failure, so a start can be held and made to throw once it is
    // let go. A later call finds the thread and does nothing, even if that thread has ended.
    void start() override {
        const std::string& key = state_->device.name;
        {
            std::unique_lock lock(platform_->mutex);
            if (platform_->blocking_starts.contains(key)) {
                std::unique_lock own(state_->mutex);
                state_->release_start = false;
                own.unlock();
                platform_->changed.notify_all();
                // The wait gives up the platform mutex, so the test can take the key out through
                // update(), whose notification ends the wait.
                platform_->changed.wait(lock, [&] { return !platform_->blocking_starts.contains(key); });
            }
            if (platform_->failing_starts.contains(key)) throw std::runtime_error("device busy");
        }
        std::lock_guard lock(state_->mutex);
        if (state_->thread) return;
        state_->started = true;
        // The thread holds the state and not the worker, so it can run on after the worker is
        // destroyed.
        state_->thread =
            std::make_shared<core::DaemonThread>("tindrel-test-" + key, [state = state_] {
                fake_capture(state);
            });
    }

    bool is_alive() const override { return state_->thread_alive(); }

    // The flag is set before the failure is thrown: the caller sees an error, yet the capture
    // thread has been told to stop.
    void request_stop() override {
        ++state_->request_stop_calls;
        state_->update([](FakeWorkerState& s) { s.stop_flag = true; });
        std::lock_guard lock(platform_->mutex);
        if (platform_->failing_request_stops.contains(state_->device.name)) {
            throw std::runtime_error("no reply");
        }
    }

    // Same as request_stop() for the thread, but recorded in worker_calls, so a test can check
    // that a drain came before the stop.
    void request_drain() override {
        ++state_->request_drain_calls;
        platform_->update([&](FakePlatform& p) { p.worker_calls.push_back("drain " + state_->device.name); });
        state_->update([](FakeWorkerState& s) { s.stop_flag = true; });
        std::lock_guard lock(platform_->mutex);
        if (platform_->failing_request_stops.contains(state_->device.name)) {
            throw std::runtime_error("no reply");
        }
    }

    void stop() override {
        platform_->update([&](FakePlatform& p) { p.worker_calls.push_back("stop " + state_->device.name); });
        request_stop_quietly();
        std::shared_ptr<core::DaemonThread> thread;
        {
            // Copied so that the join runs without the state mutex, which the capture thread needs
            // to see its stop and finish.
            std::lock_guard lock(state_->mutex);
            thread = state_->thread;
        }
        // Waits up to two seconds, then goes on regardless, since a lingering thread does not end.
        if (thread && !thread->join_for(1s)) thread->join_for(1s);
        // Closed after the join: the tail goes through this gate and would be refused if it were
        // shut earlier.
        state_->gate.close();
        ++state_->stop_calls;
        std::lock_guard lock(platform_->mutex);
        if (platform_->failing_stops.contains(state_->device.name)) throw std::runtime_error("stuck");
    }

private:
    void request_stop_quietly() {
        try {
            request_stop();
        } catch (const std::exception&) {
        }
    }

    std::shared_ptr<FakeWorkerState> state_;
    std::shared_ptr<FakePlatform> platform_;
};

inline BackendProfile fake_profile(double reconcile_seconds) {
    BackendProfile profile;
    profile.watch_thread_name = "tindrel-test-watch";
    profile.listening_status = "Listening through fake devices";
    profile.still_stopping_error = "Previous fake capture watcher is still stopping.";
    profile.listing_failure_prefix = "Could not list fake devices: ";
    profile.counts_label = "Fake: {n} inputs, {m} outputs";
    profile.reconcile_seconds = reconcile_seconds;
    return profile;
}

class FakeBackend : public ReconcilingBackend {
public:
    FakeBackend(std::shared_ptr<FakePlatform> platform, std::optional<CaptureDeviceSelection> selection,
                double reconcile_seconds)
        : ReconcilingBackend(fake_profile(reconcile_seconds), std::move(selection)),
          platform_(std::move(platform)) {}
    // Must happen here and not in the base destructor: by then platform_ is gone and virtual calls
    // no longer reach the overrides below.
    ~FakeBackend() override { shutdown(); }

    std::string class_name() const override { return "FakeBackend"; }
    // One pass on the caller's thread.
    void pass() { reconcile_once(); }

protected:
    std::vector<CaptureDevice> available_devices() override {
        std::unique_lock lock(platform_->mutex);
        // Counted before the wait, so listing_count() shows a listing that is still blocked. The
        // error is looked up after it, so one set meanwhile takes effect.
        ++platform_->listings;
        platform_->changed.notify_all();
        platform_->changed.wait(lock, [&] { return !platform_->block_listing; });
        if (platform_->listing_error) throw std::runtime_error(*platform_->listing_error);
        return platform_->devices;
    }

    std::unique_ptr<CaptureWorkerHandle> make_worker(const CaptureDevice& device, BatchCallback on_batch,
                                                     ActivityCallback, StatusCallback) override {
        auto state = std::make_shared<FakeWorkerState>(device, on_batch);
        platform_->update([&](FakePlatform& p) { p.made.push_back(state); });
        return std::make_unique<FakeWorker>(state, platform_);
    }

    std::optional<std::vector<CaptureDevice>> desired_after_listing_failure(bool) override {
        std::lock_guard lock(platform_->mutex);
        return platform_->after_listing_failure;
    }

    void after_stop_requested() override {
        ++platform_->after_stop_requested_calls;
        std::lock_guard lock(platform_->mutex);
        if (platform_->failing_stop_steps) throw std::runtime_error("subscription already gone");
    }

    void after_first_watch_join() override {
        ++platform_->after_first_watch_join_calls;
        platform_->update([](FakePlatform& p) {
            if (p.unblock_listing_on_first_join) p.block_listing = false;
        });
    }

private:
    std::shared_ptr<FakePlatform> platform_;
};

}  // namespace tindrel::audio::testing
