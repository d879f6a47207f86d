#pragma once

// The system audio of macOS as one capture worker: the bridge delivers payloads on the
// framework's delivery thread into a queue of at most 64 that drops the oldest, and the capture
// thread normalises them (a new normaliser whenever the format changes), feeds the segmenter and
// hands each finished speech segment through the worker's own gate.
//
// A stream that stops by itself ends the worker after its queue and tail: the next pass of the
// backend starts a fresh worker with a fresh bridge, so system audio comes back by itself.

#include <memory>
#include <string>

#include "audio/capture.h"
#include "audio/internal/capture_thread.h"
#include "audio/macos/screencapturekit_bridge.h"

namespace tindrel::audio {

// The queue bound: how many buffers the capture thread may fall behind the delivery thread.
inline constexpr std::size_t SYSTEM_AUDIO_QUEUE_ITEMS = 64;

class MacSystemAudioCaptureWorker final : public ThreadedCaptureWorker {
public:
    // `bridge_factory` makes the bridge of each start (a ScreenCaptureKitBridge when absent);
    // `make_detector` the segmenter's speech detector (the segmenter's own choice when absent).
    MacSystemAudioCaptureWorker(CaptureDevice device, BatchCallback on_batch, ActivityCallback on_activity,
                                StatusCallback on_status, SystemAudioBridgeFactory bridge_factory = {},
                                DetectorFactory make_detector = {});
    ~MacSystemAudioCaptureWorker() override;  // never waits; a given-up thread goes on with what it shares

    std::string thread_name() const override { return "tindrel-screencapturekit"; }
    // Asks the bridge to stop, then sets the stop flag under the enqueue lock: once it returns no
    // payload enters the queue.
    void request_stop() override;
    // Request, join 3 s, join 3 s more, close the gate, report a thread that did not stop.
    void stop() override;
    // Payloads delivered and not yet taken by the capture thread (at most SYSTEM_AUDIO_QUEUE_ITEMS).
    std::size_t queued_payloads() const;

private:
    struct Shared;
    MacSystemAudioCaptureWorker(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace tindrel::audio
