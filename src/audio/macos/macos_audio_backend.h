#pragma once

// The macOS capture backend: every microphone of the provider ("self", over CoreAudio) and the
// system audio ("remote", through ScreenCaptureKit), followed by a pass every reconcile interval.
// It reports no status per started or stopped worker, only the counts; when the microphones
// cannot be listed, system audio alone is captured unless a selection is held.

#include <functional>
#include <memory>
#include <optional>

#include "audio/capture.h"
#include "audio/internal/reconciling_backend.h"
#include "audio/macos/microphone_provider.h"
#include "core/constants.h"

namespace tindrel::audio {

// Makes the worker of the system-audio device: (device, gated batch callback, activity callback,
// status callback).
using SystemWorkerFactory = std::function<std::unique_ptr<CaptureWorkerHandle>(
    const CaptureDevice&, BatchCallback, ActivityCallback, StatusCallback)>;

// A MacSystemAudioCaptureWorker over a ScreenCaptureKitBridge.
std::unique_ptr<CaptureWorkerHandle> make_mac_system_audio_worker(const CaptureDevice& device, BatchCallback on_batch,
                                                                  ActivityCallback on_activity,
                                                                  StatusCallback on_status);

struct MacOSAudioBackendOptions {
    std::shared_ptr<MacMicrophoneProvider> microphone_provider{};  // a CoreAudioMicrophoneProvider when absent
    double reconcile_seconds = core::DEVICE_RECONCILE_SECONDS;
    SystemWorkerFactory system_worker_factory{};  // make_mac_system_audio_worker when absent
    std::optional<CaptureDeviceSelection> device_selection{};
};

class MacOSAudioBackend final : public ReconcilingBackend {
public:
    explicit MacOSAudioBackend(MacOSAudioBackendOptions options = {});
    ~MacOSAudioBackend() override;

    std::string class_name() const override { return "MacOSAudioBackend"; }

protected:
    std::vector<CaptureDevice> available_devices() override;
    std::unique_ptr<CaptureWorkerHandle> make_worker(const CaptureDevice& device, BatchCallback on_batch,
                                                     ActivityCallback on_activity, StatusCallback on_status) override;
    std::optional<std::vector<CaptureDevice>> desired_after_listing_failure(bool selection_held) override;

private:
    std::shared_ptr<MacMicrophoneProvider> provider_;
    SystemWorkerFactory system_worker_factory_;
};

}  // namespace tindrel::audio
