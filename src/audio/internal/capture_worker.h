#pragma once

// What the device-watch machinery needs of a platform's capture worker: one worker captures one
// device on a capture thread of its own, feeding its segmenter and emitting batches through its
// own gate.
//
// Lifetime rule for worker writers: the backend destroys a worker right after its stop(), also
// when the capture thread did not end within the joins and was given up on. Such a thread goes on
// running after the worker object is gone, so the capture thread's body must touch only what it
// owns or shares with the worker (hold the gate, the callbacks, the stop flag, the process handle
// and the segmenter through a std::shared_ptr the body captures; never `this`). Start the thread
// with core::DaemonThread, whose join_for gives the joins of the stop protocol.
//
// Order rule: open the platform's stream first and build the segmenter after it. Building it loads
// the speech model, which takes seconds on a busy machine (more under the sanitizers); what the
// source delivers meanwhile must wait (in the stream's own buffer, a pipe or a queue of the
// worker's) and then be fed with its arrival times like any other frame (feed_segmenter.h).

#include "audio/capture.h"

namespace tindrel::audio {

class CaptureWorkerHandle {
public:
    virtual ~CaptureWorkerHandle() = default;
    virtual const CaptureDevice& device() const = 0;
    // Starts the capture thread; a second call does nothing. May throw: the backend then calls
    // stop() and drops the worker.
    virtual void start() = 0;
    // True while the capture thread runs.
    virtual bool is_alive() const = 0;
    // Sets the stop flag and unblocks the blocking read, without waiting. Called from the
    // stopping thread while the capture thread may be blocked in that read.
    virtual void request_stop() = 0;
    // The backend's stop: sets the stop flag, but the capture thread first reads what its source
    // still holds, until the audio heard up to now has arrived (at most CAPTURE_DRAIN_LIMIT_SECONDS,
    // capture_stop.h), then flushes its segment and ends; stop() waits for that drain. All workers
    // are asked before any is stopped, so they drain at once. A platform that cannot drain stops
    // at once.
    virtual void request_drain() { request_stop(); }
    // The full stop: request (unless a drain was requested), join (for the rest of a drain
    // longer), force, join again, close the worker's gate, report a thread that did not stop.
    // Also called on a worker whose start() threw or that was never started.
    virtual void stop() = 0;
};

}  // namespace tindrel::audio
