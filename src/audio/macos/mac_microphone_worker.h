#pragma once

// One captured macOS microphone: a capture thread opens a recorder of 48 kHz mono float blocks of
// 30 ms, normalises them to 16 kHz mono frames, feeds the device's segmenter and hands each
// finished speech segment through the worker's own gate.

#include <memory>
#include <string>

#include "audio/capture.h"
#include "audio/internal/capture_thread.h"
#include "audio/macos/microphone_provider.h"

namespace tindrel::audio {

// 48000 × 30 / 1000 sample frames: one block gives one working frame.
inline constexpr int MAC_MICROPHONE_BLOCK_FRAMES = 1440;

class MacMicrophoneCaptureWorker final : public ThreadedCaptureWorker {
public:
    MacMicrophoneCaptureWorker(CaptureDevice device, std::shared_ptr<MacMicrophoneProvider> provider,
                               BatchCallback on_batch, ActivityCallback on_activity, StatusCallback on_status);
    ~MacMicrophoneCaptureWorker() override;  // never waits; a given-up thread goes on with what it shares

    // "tindrel-coreaudio-{index}"
    std::string thread_name() const override;
    // Sets the stop flag and leaves the recorder, which ends a blocked record().
    void request_stop() override;
    // Request, join 2 s, join 2 s more, close the gate, report a thread that did not stop.
    void stop() override;

private:
    struct Shared;
    MacMicrophoneCaptureWorker(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace tindrel::audio
