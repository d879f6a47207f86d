#pragma once

// What the capture workers of the Windows and macOS backends share: the state every capture
// thread needs (its device, its own gate, the callbacks, the stop flag), the thread that runs
// once, and the stop protocol of the capture interface (join, force, join again, close the gate).
//
// The state is held through a std::shared_ptr that the thread's body captures, so a thread that
// was given up on goes on with what it touches after the worker object is gone (capture_worker.h).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/capture.h"
#include "audio/internal/batch_callback_gate.h"
#include "core/daemon_thread.h"

namespace tindrel::audio {

// An event: set once, waited on with a limit.
class WorkerStopFlag {
public:
    void set();
    bool is_set() const;
    // Waits up to `timeout`; true when the flag is set.
    bool wait_for(std::chrono::duration<double> timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool set_ = false;
};

struct CaptureThreadState {
    CaptureThreadState(CaptureDevice device, BatchCallback on_batch, ActivityCallback on_activity,
                       StatusCallback on_status);

    // To the status callback; an error of the callback is logged, never thrown into capture.
    void report(const std::string& text) const;

    const CaptureDevice device;
    BatchCallbackGate gate;  // the worker's own
    const ActivityCallback on_activity;
    const StatusCallback on_status;
    WorkerStopFlag stop;
};

// The capture thread of one worker.
class CaptureThread {
public:
    // Starts `body` on a thread named `name`; a second call does nothing.
    void start(const std::string& name, std::function<void()> body);
    bool is_alive() const;

    // The stop protocol once the stop was requested: join for `each_join`, run `force` (errors
    // ignored), join once more while the thread lives, then close `gate`. True when the thread
    // ended within the joins (or never ran). The thread is forgotten either way.
    bool join_and_close(std::chrono::milliseconds each_join, const std::function<void()>& force,
                        BatchCallbackGate& gate);

private:
    mutable std::mutex mutex_;
    std::unique_ptr<core::DaemonThread> thread_;  // guarded by mutex_
    bool started_ = false;                        // guarded by mutex_
};

}  // namespace tindrel::audio
