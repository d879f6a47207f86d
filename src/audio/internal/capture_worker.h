#pragma once

// What the device-watch machinery needs of a platform's capture worker: one worker captures one
// device on a capture thread of its own, feeding its segmenter and emitting batches through its
// own gate.

#include "audio/capture.h"

namespace tindrel::audio {

class CaptureWorkerHandle {
public:
    virtual ~CaptureWorkerHandle() = default;
    virtual const CaptureDevice& device() const = 0;
    // Starts the capture thread; a second call does nothing.
    virtual void start() = 0;
    // True while the capture thread runs.
    virtual bool is_alive() const = 0;
    // Sets the stop flag and unblocks the blocking read, without waiting.
    virtual void request_stop() = 0;
    // The full stop: request, join, force, join again, close the worker's gate, report a thread
    // that did not stop.
    virtual void stop() = 0;
};

}  // namespace tindrel::audio
