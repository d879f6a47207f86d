#pragma once

// One captured WASAPI device: a capture thread opens a 16-bit input stream, in the working format
// when the device accepts it and else in the device's own rate and channel count, normalises what
// it reads to 16 kHz mono frames, feeds the device's segmenter and hands each finished speech
// segment through the worker's own gate.

#include <memory>
#include <string>

#include "audio/capture.h"
#include "audio/internal/capture_thread.h"
#include "audio/wasapi/portaudio_layer.h"

namespace tindrel::audio {

class WindowsWasapiCaptureWorker final : public ThreadedCaptureWorker {
public:
    WindowsWasapiCaptureWorker(CaptureDevice device, int sample_rate, int channels, int frame_ms,
                               BatchCallback on_batch, ActivityCallback on_activity, StatusCallback on_status,
                               PortAudioLayerLoader layer_loader);
    ~WindowsWasapiCaptureWorker() override;  // never waits; a given-up thread goes on with what it shares

    // "tindrel-wasapi-{source}-{index}"
    std::string thread_name() const override;
    // Sets the stop flag and closes the stream, which ends a blocked read.
    void request_stop() override;
    // Request, join 2 s, terminate the worker's PortAudio instance, join 2 s more, close the gate,
    // report a thread that did not stop.
    void stop() override;

private:
    struct Shared;
    WindowsWasapiCaptureWorker(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

}  // namespace tindrel::audio
