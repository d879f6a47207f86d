#pragma once

// One captured sound-server source: a capture thread runs `parec` for the source, reads it in
// whole frames, feeds the frames to the device's segmenter and hands each finished speech
// segment through the worker's own gate.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/capture.h"
#include "audio/speech_detector.h"
#include "audio/internal/capture_worker.h"
#include "audio/pulse/pulse_commands.h"
#include "core/daemon_thread.h"

namespace tindrel::audio {

class CaptureWorker final : public CaptureWorkerHandle {
public:
    // Builds the speech detector of the device's segmenter on the capture thread; none: the
    // segmenter's own choice (Silero, else WebRTC with a warning).
    using DetectorFactory = std::function<std::unique_ptr<SpeechDetector>()>;

    CaptureWorker(CaptureDevice device, int sample_rate, int channels, int frame_ms, BatchCallback on_batch,
                  ActivityCallback on_activity, StatusCallback on_status, std::shared_ptr<PulseCommands> commands,
                  DetectorFactory make_detector = {});
    ~CaptureWorker() override;  // never waits; a running capture thread goes on with what it shares

    const CaptureDevice& device() const override;
    // The process id of the running parec, if one runs.
    std::optional<pid_t> capture_process_id() const;
    // "tindrel-{source}-{name}"
    std::string thread_name() const;
    void start() override;
    bool is_alive() const override;
    void request_stop() override;
    // parec keeps running until the capture thread has read what the server still held.
    void request_drain() override;
    // Request (unless a drain was), join 2 s (plus what is left of a drain), kill parec, join 2 s
    // more, close the gate, report a thread that did not stop.
    void stop() override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    mutable std::mutex thread_mutex_;
    std::unique_ptr<core::DaemonThread> thread_;  // guarded by thread_mutex_
    bool started_ = false;                        // guarded by thread_mutex_
};

}  // namespace tindrel::audio
