#pragma once

// The machinery every platform backend shares: the held selection, the worker map, the
// device-watch thread and its reconciliation passes, the ordered stop and the run's batch gate.
// A platform supplies its listing, its workers and its texts, and may replace the watch loop.
//
// Lifetime: the watch thread calls the virtual functions of the platform class, so every platform
// class calls shutdown() first thing in its destructor. The base destructor calls it again, which
// then does nothing.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/internal/capture_worker.h"

namespace tindrel::audio {

// The texts and rules in which the platforms differ.
struct BackendProfile {
    std::string watch_thread_name;         // "tindrel-device-watch"
    std::string listening_status;          // "Listening through PulseAudio devices"
    std::string still_stopping_error;      // "Previous PulseAudio capture watcher is still stopping."
    std::string listing_failure_prefix;    // "Could not list PulseAudio devices: "
    std::string counts_label;              // "PulseAudio: {n} inputs, {m} outputs" with {n} {m}
    bool reports_worker_statuses = true;   // "Capture stopped: ", "Stopped capture: ", "Started capture: "
    double reconcile_seconds = 2.0;
};

class ReconcilingBackend : public AudioBackend {
public:
    ~ReconcilingBackend() override;
    ReconcilingBackend(const ReconcilingBackend&) = delete;
    ReconcilingBackend& operator=(const ReconcilingBackend&) = delete;

    // The platform listing sorted by key, on the caller's thread, without the backend's lock.
    std::vector<CaptureDevice> list_capture_devices() override;
    void start(BatchCallback on_batch, StatusCallback on_status = {}, ActivityCallback on_activity = {},
               std::optional<CaptureDeviceSelection> device_selection = std::nullopt) override;
    void stop() override;

protected:
    ReconcilingBackend(BackendProfile profile, std::optional<CaptureDeviceSelection> selection);

    // Stops a running backend, then waits without a limit until the watch thread has ended (it may
    // still be inside one of the virtual functions below). Every platform destructor calls it
    // first; calling it again does nothing. Never call it on the watch thread.
    void shutdown();

    // The platform listing (any order); throws on failure.
    virtual std::vector<CaptureDevice> available_devices() = 0;
    // A new, not yet started worker for the device. The batch callback emits through the gate of
    // the run; the worker wraps it in a gate of its own.
    virtual std::unique_ptr<CaptureWorkerHandle> make_worker(const CaptureDevice& device, BatchCallback on_batch,
                                                             ActivityCallback on_activity,
                                                             StatusCallback on_status) = 0;
    // What a pass wants when the listing failed (after its "listing_failure_prefix" status): no
    // value ends the pass and leaves the workers alone (the default); a list is taken as the
    // desired devices, the held selection not applied.
    virtual std::optional<std::vector<CaptureDevice>> desired_after_listing_failure(bool selection_held);
    // Keys of running workers that no longer hear their own device (the platform moved their
    // stream elsewhere); a pass stops them like dead workers and starts them anew when their
    // device is still wanted. Called by every pass after a successful listing, without the lock.
    // The default finds none.
    virtual std::set<std::string> misplaced_workers(
        const std::vector<std::pair<std::string, std::shared_ptr<CaptureWorkerHandle>>>& running);
    // The watch thread's body. The default runs one pass at once and then one every reconcile
    // interval until the stop flag is set.
    virtual void watch_devices();
    // Hooks of the stop, on the stopping thread and without the lock: after the workers were asked
    // to stop, and when the watch thread did not end within its first join.
    virtual void after_stop_requested() {}
    virtual void after_first_watch_join() {}

    // For the watch loop of a platform.
    void reconcile_once();
    bool stop_requested() const;
    // Waits on the stop flag; true when it is set.
    bool wait_for_stop(std::chrono::duration<double> timeout);
    // To the status callback of the run, if any; an error of the callback is logged, not thrown.
    void report_status(const std::string& text);
    const BackendProfile& profile() const;
    // The lock over the backend's state; recursive, so a platform may take it around its own
    // fields (such as an event subscription) and call back in. Never hold it while a worker starts
    // or stops, a listing runs or request_stop runs.
    std::recursive_mutex& state_mutex() const;

private:
    struct State;
    void start_worker(const CaptureDevice& device);
    std::shared_ptr<State> state_;
};

}  // namespace tindrel::audio
