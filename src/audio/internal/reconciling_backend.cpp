/*
 * Keeps one capture worker running for each wanted device between start and stop. A watch thread
 * repeats a pass that lists the devices, applies the selection, compares the result with the
 * worker table, and stops or starts workers to match. The table and callbacks are shared under one
 * mutex, which is released before workers are started or stopped. Each run has its own gate for
 * finished batches: stop raises the stop flag, lets the workers drain, joins the watch thread,
 * stops the workers and only then closes that gate.
 */
#include "audio/internal/reconciling_backend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <map>
#include <set>
#include <utility>

#include "audio/internal/batch_callback_gate.h"
#include "core/daemon_thread.h"
#include "core/exception_text.h"
#include "core/logging.h"

namespace tindrel::audio {

namespace {

// The limit of a single join; stop may join twice and so wait up to four seconds for the watch
// thread.
constexpr auto WATCH_JOIN = std::chrono::seconds(2);

using WorkerPtr = std::shared_ptr<CaptureWorkerHandle>;
using KeyedWorkers = std::vector<std::pair<std::string, WorkerPtr>>;

// Runs `step`; the text of what it threw, or none.
template <typename Step>
std::optional<std::string> failure_of(Step&& step) {
    try {
        step();
        return std::nullopt;
    } catch (...) {
        return core::exception_message(std::current_exception());
    }
}

// Swallows its own failures because the destructor calls it from a catch block, where a further
// exception would end the process.
void log_error(const std::string& what, const std::exception_ptr& error) {
    try {
        core::log_quietly(spdlog::level::err, what + "\n" + core::exception_trace(error));
    } catch (...) {
        // Not even the text could be made; nothing left to tell it to.
    }
}

// A status callback that never throws back into capture: one failing report must not end a pass
// or a capture thread.
StatusCallback guarded(StatusCallback on_status) {
    // An empty callback stays empty, so that the test in report_status still sees that there is
    // nobody to tell.
    if (!on_status) return {};
    return [on_status = std::move(on_status)](const std::string& text) {
        try {
            on_status(text);
        } catch (...) {
            log_error("Audio status callback failed for: " + text, std::current_exception());
        }
    };
}

// Puts the numbers in place of {n} and {m}, wherever they occur: "{n} in, {m} out" with 1 and 2
// becomes "1 in, 2 out". The search goes on behind each inserted number.
std::string counts_text(std::string label, int inputs, int outputs) {
    for (const auto& [field, value] : {std::pair{"{n}", inputs}, std::pair{"{m}", outputs}}) {
        const std::string placeholder(field);
        for (auto at = label.find(placeholder); at != std::string::npos; at = label.find(placeholder, at)) {
            const std::string number = std::to_string(value);
            label.replace(at, placeholder.size(), number);
            at += number.size();
        }
    }
    return label;
}

}  // namespace

// The state table of a backend; every field but the stop flag under `mutex`.
struct ReconcilingBackend::State {
    State(BackendProfile p, std::optional<CaptureDeviceSelection> s)
        : profile(std::move(p)), selection(std::move(s)) {}

    const BackendProfile profile;
    // Recursive, so a thread that already holds it can call helpers that lock it again, such as
    // report_status.
    mutable std::recursive_mutex mutex;
    std::optional<CaptureDeviceSelection> selection;
    std::map<std::string, WorkerPtr> workers;
    std::shared_ptr<core::DaemonThread> watch_thread;
    std::shared_ptr<BatchCallbackGate> gate;  // of the current run; also its identity
    BatchCallback gated_batch;
    ActivityCallback on_activity;
    StatusCallback on_status;
    // Absent at the start of a run, so the first pass that gets to the counts reports them even
    // when both are zero.
    std::optional<std::pair<int, int>> last_counts;

    // The stop flag: an event that a watch loop can wait on.
    std::mutex stop_mutex;
    std::condition_variable stop_changed;
    // Atomic because stop_requested reads it without stop_mutex.
    std::atomic<bool> stop_flag{false};

    void set_stop_flag(bool value) {
        {
            // Changed under the mutex so that a waiter which has just found the flag down, but
            // does not sleep yet, cannot miss the wake-up.
            std::lock_guard lock(stop_mutex);
            stop_flag = value;
        }
        stop_changed.notify_all();
    }

    // A copy that shares ownership: callers can talk to the workers without the lock, and a worker
    // taken out of the map meanwhile stays alive.
    KeyedWorkers worker_list() const {
        std::lock_guard lock(mutex);
        return {workers.begin(), workers.end()};
    }
};

ReconcilingBackend::ReconcilingBackend(BackendProfile profile,
                                       std::optional<CaptureDeviceSelection> selection)
    : state_(std::make_shared<State>(std::move(profile), std::move(selection))) {}

ReconcilingBackend::~ReconcilingBackend() {
    try {
        shutdown();
    } catch (...) {
        log_error("Audio backend shutdown failed", std::current_exception());
    }
}

std::vector<CaptureDevice> ReconcilingBackend::list_capture_devices() {
    std::vector<CaptureDevice> devices = available_devices();
    // Stable, so devices with equal names keep the order in which they were listed.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const CaptureDevice& a, const CaptureDevice& b) { return a.name < b.name; });
    return devices;
}

void ReconcilingBackend::start(BatchCallback on_batch, StatusCallback on_status, ActivityCallback on_activity,
                               std::optional<CaptureDeviceSelection> device_selection) {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        // A recorded thread may be running, still stopping, or finished. Only a finished one makes
        // room for a new run.
        if (s.watch_thread) {
            if (s.watch_thread->is_alive()) {
                // Going on would lower the flag the old thread has yet to notice, and it would
                // carry on beside the new one.
                if (stop_requested()) throw std::runtime_error(s.profile.still_stopping_error);
                return;  // running: the new callbacks and selection are ignored
            }
            s.watch_thread.reset();
        }
        // Without a new selection the one from before stays in force.
        if (device_selection) s.selection = std::move(device_selection);
        // A new gate for each run, so that start_worker can tell by its identity whether the run
        // it began in is still the current one.
        auto gate = std::make_shared<BatchCallbackGate>(std::move(on_batch));
        s.gate = gate;
        s.gated_batch = [gate](const core::AudioBatch& batch) { gate->emit(batch); };
        s.on_status = guarded(std::move(on_status));
        s.on_activity = std::move(on_activity);
        s.last_counts.reset();
        // Lowered before the thread exists; otherwise the new loop would end after its first pass.
        s.set_stop_flag(false);
        s.watch_thread =
            std::make_shared<core::DaemonThread>(s.profile.watch_thread_name, [this] { watch_devices(); });
    }
    report_status(s.profile.listening_status);
}

void ReconcilingBackend::stop() {
    State& s = *state_;
    // Raised before the snapshot is taken. A worker being started at this moment is then either in
    // the map already, and so in the snapshot, or start_worker sees the flag and does not keep it.
    s.set_stop_flag(true);
    const KeyedWorkers first_snapshot = s.worker_list();
    std::shared_ptr<core::DaemonThread> watch;
    {
        std::lock_guard lock(s.mutex);
        watch = s.watch_thread;
    }
    // Every worker drains what its source still holds, all at once; each stop() below waits for
    // its own drain.
    for (const auto& [key, worker] : first_snapshot) {
        if (auto failure = failure_of([&] { worker->request_drain(); })) {
            report_status("Could not request stop for " + key + ": " + *failure);
        }
    }
    // The platform's steps must not keep the gate from closing.
    const auto platform_step = [](const char* what, const auto& step) {
        try {
            step();
        } catch (...) {
            log_error(what, std::current_exception());
        }
    };
    platform_step("Audio backend step after the stop request failed", [this] { after_stop_requested(); });
    // A stop from the watch thread itself (through a callback) cannot wait for that thread.
    if (watch && !watch->is_current_thread() && !watch->join_for(WATCH_JOIN)) {
        platform_step("Audio backend step after the first watcher join failed",
                      [this] { after_first_watch_join(); });
        // A thread that outlives this join too is left running; shutdown waits for it without a
        // limit.
        watch->join_for(WATCH_JOIN);
    }

    KeyedWorkers taken;
    std::shared_ptr<BatchCallbackGate> gate;
    {
        std::lock_guard lock(s.mutex);
        // Taken out under the lock, so another stop running at the same time does not find the
        // same workers in the map.
        taken.assign(s.workers.begin(), s.workers.end());
        s.workers.clear();
        // A watch thread that outlived its joins stays recorded, so start refuses while it lives.
        if (s.watch_thread && !s.watch_thread->is_alive()) s.watch_thread.reset();
        gate = s.gate;
    }
    for (const auto& [key, worker] : taken) {
        // Compared by worker and not by key, since a key may meanwhile belong to a newer worker.
        // Those already asked to drain get no second request.
        const bool asked = std::any_of(first_snapshot.begin(), first_snapshot.end(),
                                       [&](const auto& entry) { return entry.second == worker; });
        if (asked) continue;
        if (auto failure = failure_of([&] { worker->request_stop(); })) {
            report_status("Could not request stop for " + key + ": " + *failure);
        }
    }
    for (const auto& [key, worker] : taken) {
        if (auto failure = failure_of([&] { worker->stop(); })) {
            report_status("Could not fully stop " + key + ": " + *failure);
        }
    }
    // Closed after the workers have stopped, because what they emit while draining still has to
    // pass through it.
    if (gate) gate->close();
    {
        std::lock_guard lock(s.mutex);
        // Another thread may have started a new run since the lock was released; its gate must
        // stay. Clearing gated_batch makes start_worker refuse further workers.
        if (s.gate == gate) {
            s.gate.reset();
            s.gated_batch = nullptr;
        }
    }
    report_status("Stopped");
}

void ReconcilingBackend::shutdown() {
    State& s = *state_;
    bool running = false;
    {
        std::lock_guard lock(s.mutex);
        // Any one of these left over calls for a stop; a backend that was never started reports no
        // "Stopped".
        running = s.watch_thread || s.gate || !s.workers.empty();
    }
    if (running) stop();
    std::shared_ptr<core::DaemonThread> watch;
    {
        std::lock_guard lock(s.mutex);
        watch = s.watch_thread;
    }
    // The watch thread cannot join itself, which it would do if a callback on it led here.
    if (!watch || watch->is_current_thread()) return;
    // Without a limit, since the thread's loop uses this object and must not outlive it.
    watch->join();
    std::lock_guard lock(s.mutex);
    // Compared first, because a new run may have recorded another thread during the join.
    if (s.watch_thread == watch) s.watch_thread.reset();
}

std::set<std::string> ReconcilingBackend::misplaced_workers(const KeyedWorkers& /*running*/) {
    return {};
}

std::optional<std::vector<CaptureDevice>> ReconcilingBackend::desired_after_listing_failure(
    bool /*selection_held*/) {
    // No substitute list: the pass ends and the workers stay as they are.
    return std::nullopt;
}

void ReconcilingBackend::watch_devices() {
    const std::chrono::duration<double> interval(profile().reconcile_seconds);
    // The first pass runs at once, not after an interval. A raised flag ends the wait early, and
    // with it the loop.
    do {
        reconcile_once();
    } while (!wait_for_stop(interval));
}

// One pass, on the watch thread. Changes to the map are made under the lock, while listing,
// stopping, starting and reporting happen outside it, so a slow device does not hold up other
// threads.
void ReconcilingBackend::reconcile_once() {
    State& s = *state_;
    try {
        std::optional<CaptureDeviceSelection> selection;
        {
            std::lock_guard lock(s.mutex);
            selection = s.selection;
        }

        // 1. The desired devices, by key.
        std::optional<std::vector<CaptureDevice>> desired;
        std::vector<CaptureDevice> listed;
        if (auto failure = failure_of([&] { listed = available_devices(); })) {
            report_status(s.profile.listing_failure_prefix + *failure);
            desired = desired_after_listing_failure(selection.has_value());
            // A failed listing says nothing about which devices are gone, so without a substitute
            // no worker is touched.
            if (!desired) return;
        } else if (!selection) {
            desired = std::move(listed);
        } else {
            try {
                desired = select_capture_devices(listed, *selection);
            } catch (const AudioDeviceSelectionError& error) {
                report_status(error.what());
                desired.emplace();  // every worker stops
            }
        }
        std::map<std::string, CaptureDevice> desired_by_key;
        for (CaptureDevice& device : *desired) {
            // Copied before the device is moved on the next line. Of several devices with one name
            // the last one listed is kept.
            std::string key = device.name;
            desired_by_key.insert_or_assign(std::move(key), std::move(device));
        }

        // Workers whose stream the platform moved to another device count as dead.
        std::set<std::string> misplaced;
        if (const KeyedWorkers running = s.worker_list(); !running.empty()) {
            // If the check itself fails, no worker counts as misplaced, so healthy captures go on.
            if (auto failure = failure_of([&] { misplaced = misplaced_workers(running); })) misplaced.clear();
        }

        // 2. Dead workers and workers no longer wanted leave the map.
        KeyedWorkers dead;
        KeyedWorkers removed;
        ReconciliationPlan plan;
        {
            std::lock_guard lock(s.mutex);
            for (auto it = s.workers.begin(); it != s.workers.end();) {
                if (it->second->is_alive() && !misplaced.contains(it->first)) {
                    ++it;
                    continue;
                }
                dead.emplace_back(it->first, std::move(it->second));
                it = s.workers.erase(it);
            }
            std::set<std::string> running;
            std::set<std::string> wanted;
            for (const auto& entry : s.workers) running.insert(entry.first);
            for (const auto& entry : desired_by_key) wanted.insert(entry.first);
            // Compared after the dead have left the map. With a dead A, a live B, and A and C
            // wanted, B is stopped and both A and C are started in this same pass.
            plan = diff_worker_sets(running, wanted);
            for (const std::string& key : plan.stop) {
                // Found without a check: the keys to stop come from the running set, which was
                // read from the map under this same lock.
                auto found = s.workers.find(key);
                removed.emplace_back(key, std::move(found->second));
                s.workers.erase(found);
            }
        }

        // 3-4. Stopped outside the lock: all asked first, then each stopped in turn.
        for (const KeyedWorkers* group : {&dead, &removed}) {
            for (const auto& [key, worker] : *group) {
                if (auto failure = failure_of([&] { worker->request_stop(); })) {
                    report_status("Could not request stop for " + key + ": " + *failure);
                }
            }
        }
        for (const auto& [group, status] :
             {std::pair{&dead, "Capture stopped: "}, std::pair{&removed, "Stopped capture: "}}) {
            for (const auto& [key, worker] : *group) {
                if (auto failure = failure_of([&] { worker->stop(); })) {
                    // Failures are reported whatever the profile says; only the plain stop
                    // messages depend on it.
                    report_status("Could not fully stop " + key + ": " + *failure);
                } else if (s.profile.reports_worker_statuses) {
                    report_status(status + key);
                }
            }
        }
        // Lets go of the old workers before new ones for the same devices are made.
        dead.clear();
        removed.clear();

        // 5. New workers, in key order; a dead worker whose device is still wanted comes back here.
        for (const std::string& key : plan.start) start_worker(desired_by_key.at(key));

        // 6. The counts, when they changed.
        std::optional<std::string> counts;
        {
            std::lock_guard lock(s.mutex);
            std::pair<int, int> now{0, 0};
            for (const auto& entry : s.workers) {
                // Sources that are `self` go to the first count, which fills {n}; the others go to
                // the second, for {m}.
                ++(entry.second->device().source == core::Source::self ? now.first : now.second);
            }
            if (s.last_counts != now) {
                s.last_counts = now;
                counts = counts_text(s.profile.counts_label, now.first, now.second);
            }
        }
        if (counts) report_status(*counts);
    } catch (...) {
        // Not a listing failure (those are handled above): keep the watch thread going.
        log_error("Device reconciliation pass failed", std::current_exception());
    }
}

void ReconcilingBackend::start_worker(const CaptureDevice& device) {
    State& s = *state_;
    // The run this worker is meant for, noted now and compared again before the worker enters the
    // map.
    std::shared_ptr<BatchCallbackGate> run;
    BatchCallback on_batch;
    ActivityCallback on_activity;
    StatusCallback on_status;
    {
        std::lock_guard lock(s.mutex);
        if (!s.gated_batch || stop_requested()) return;
        run = s.gate;
        on_batch = s.gated_batch;
        on_activity = s.on_activity;
        on_status = s.on_status;
    }
    const std::string& key = device.name;
    WorkerPtr worker;
    // Made and started without the lock, so stop can go ahead meanwhile; the check further down
    // deals with that.
    if (auto failure = failure_of([&] { worker = make_worker(device, on_batch, on_activity, on_status); })) {
        report_status("Could not start " + key + ": " + *failure);
        return;
    }
    // make_worker may decline a device by giving none; nothing is reported then.
    if (!worker) return;
    if (auto failure = failure_of([&] { worker->start(); })) {
        // A start that failed halfway may have left something running. An error of this stop is
        // dropped, so that the reason for the failed start is the one reported.
        failure_of([&] { worker->stop(); });
        report_status("Could not start " + key + ": " + *failure);
        return;
    }
    bool kept = false;
    {
        std::lock_guard lock(s.mutex);
        // Only a worker of this very run, while it still runs, may enter the map.
        if (!stop_requested() && s.gate == run && !s.workers.contains(key)) {
            s.workers.emplace(key, worker);
            kept = true;
        }
    }
    if (!kept) {
        // The worker is in no map, so nobody else would stop it.
        failure_of([&] { worker->stop(); });
        return;
    }
    if (s.profile.reports_worker_statuses) report_status("Started capture: " + key);
}

bool ReconcilingBackend::stop_requested() const { return state_->stop_flag; }

bool ReconcilingBackend::wait_for_stop(std::chrono::duration<double> timeout) {
    State& s = *state_;
    // Bounded so that a huge or infinite interval cannot overflow the clock.
    const std::chrono::duration<double> longest = std::chrono::hours(24);
    // Written negated so that NaN is replaced as well; a negative time becomes zero below and only
    // looks at the flag.
    if (!(timeout < longest)) timeout = longest;
    if (timeout.count() < 0) timeout = timeout.zero();
    std::unique_lock lock(s.stop_mutex);
    // Returns true at once when the flag is already up, and false when the time runs out with it
    // still down.
    return s.stop_changed.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout),
                                   [&] { return s.stop_flag.load(); });
}

// The callback is copied under the lock and called after it is released here, so a slow one does
// not block the table.
void ReconcilingBackend::report_status(const std::string& text) {
    StatusCallback on_status;
    {
        std::lock_guard lock(state_->mutex);
        on_status = state_->on_status;
    }
    if (on_status) on_status(text);
}

const BackendProfile& ReconcilingBackend::profile() const { return state_->profile; }

std::recursive_mutex& ReconcilingBackend::state_mutex() const { return state_->mutex; }

}  // namespace tindrel::audio
