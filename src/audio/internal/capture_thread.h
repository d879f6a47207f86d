#pragma once

// What the capture workers of the Windows and macOS backends share: the state every capture
// thread needs (its device, its own gate, the callbacks, the stop flag), the thread that runs
// once, and the stop protocol of the capture interface (join, force, join again, close the gate,
// report a thread that was given up on).
//
// The state is held through a std::shared_ptr that the thread's body captures, so a thread that
// was given up on goes on with what it touches after the worker object is gone (capture_worker.h).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/audio_segmenter.h"
#include "audio/capture.h"
#include "audio/internal/batch_callback_gate.h"
#include "audio/internal/capture_worker.h"
#include "audio/internal/normalized_frames.h"
#include "audio/internal/one_shot_event.h"
#include "core/daemon_thread.h"

namespace tindrel::audio {

// Builds the speech detector of a device's segmenter; none: the segmenter's own choice (Silero,
// else WebRTC with a warning).
using DetectorFactory = std::function<std::unique_ptr<SpeechDetector>()>;

// The segmenter of one device's capture, with the device's source and key; none, after
// "Could not start {key}: {error}" went to `report`, when it cannot be built.
std::optional<AudioSegmenter> build_capture_segmenter(const CaptureDevice& device, int sample_rate, int frame_ms,
                                                      const std::function<void(const std::string&)>& report,
                                                      const DetectorFactory& make_detector = {});

struct CaptureThreadState {
    CaptureThreadState(CaptureDevice device, BatchCallback on_batch, ActivityCallback on_activity,
                       StatusCallback on_status, DetectorFactory make_detector = {});
    virtual ~CaptureThreadState() = default;
    CaptureThreadState(const CaptureThreadState&) = delete;
    CaptureThreadState& operator=(const CaptureThreadState&) = delete;

    // The capture thread's body.
    virtual void capture() = 0;

    // To the status callback; an error of the callback is logged, never thrown into capture.
    void report(const std::string& text) const;
    // build_capture_segmenter for this device, reporting through report().
    std::optional<AudioSegmenter> build_segmenter(int sample_rate = core::SAMPLE_RATE,
                                                  int frame_ms = core::FRAME_MS) const;
    // The same, built on a thread of its own while `source` goes on reading the device: building
    // it loads the speech model, which takes seconds on a busy machine, and what the device
    // delivers meanwhile is kept in the source's frames with its arrival times, to be fed first.
    std::optional<AudioSegmenter> build_segmenter_while_reading(FrameSource& source,
                                                                int sample_rate = core::SAMPLE_RATE,
                                                                int frame_ms = core::FRAME_MS) const;

    const CaptureDevice device;
    BatchCallbackGate gate;  // the worker's own
    const ActivityCallback on_activity;
    const StatusCallback on_status;
    const DetectorFactory make_detector;
    OneShotEvent stop;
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

// A capture worker whose capture thread runs its state's capture().
class ThreadedCaptureWorker : public CaptureWorkerHandle {
public:
    const CaptureDevice& device() const override { return state_->device; }
    // The name of the capture thread.
    virtual std::string thread_name() const = 0;
    void start() override;
    bool is_alive() const override { return thread_.is_alive(); }

protected:
    explicit ThreadedCaptureWorker(std::shared_ptr<CaptureThreadState> state) : state_(std::move(state)) {}

    // The stop protocol: request_stop(), join for `each_join`, `force`, join again, close the
    // worker's gate; "{key}: {what} capture thread did not stop; late audio callbacks were
    // disabled" when the thread was given up on.
    void stop_capture_thread(std::chrono::milliseconds each_join, const std::function<void()>& force,
                             const std::string& what);

private:
    std::shared_ptr<CaptureThreadState> state_;
    CaptureThread thread_;
};

}  // namespace tindrel::audio
