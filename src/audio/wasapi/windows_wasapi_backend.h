#pragma once

// The Windows capture backend: devices are the WASAPI host API's inputs (microphones, "self") and
// loopback devices (what an output plays, "remote"), followed by a pass every reconcile interval,
// each captured by a WindowsWasapiCaptureWorker. Reached through PortAudio; every start first
// checks that PortAudio and its WASAPI host API are there.

#include <optional>

#include "audio/capture.h"
#include "audio/internal/reconciling_backend.h"
#include "audio/wasapi/portaudio_layer.h"
#include "core/constants.h"

namespace tindrel::audio {

class WindowsWasapiBackend final : public ReconcilingBackend {
public:
    // `layer_loader` gives the platform layer (this build's own when absent).
    explicit WindowsWasapiBackend(int sample_rate = core::SAMPLE_RATE, int channels = core::CHANNELS,
                                  int frame_ms = core::FRAME_MS,
                                  double reconcile_seconds = core::DEVICE_RECONCILE_SECONDS,
                                  std::optional<CaptureDeviceSelection> device_selection = std::nullopt,
                                  PortAudioLayerLoader layer_loader = {});
    ~WindowsWasapiBackend() override;

    std::string class_name() const override { return "WindowsWasapiBackend"; }

    // The availability check first, also while running: its error reaches the caller.
    void start(BatchCallback on_batch, StatusCallback on_status = {}, ActivityCallback on_activity = {},
               std::optional<CaptureDeviceSelection> device_selection = std::nullopt) override;

protected:
    std::vector<CaptureDevice> available_devices() override;
    std::unique_ptr<CaptureWorkerHandle> make_worker(const CaptureDevice& device, BatchCallback on_batch,
                                                     ActivityCallback on_activity, StatusCallback on_status) override;

private:
    int sample_rate_;
    int channels_;
    int frame_ms_;
    PortAudioLayerLoader layer_loader_;
};

}  // namespace tindrel::audio
