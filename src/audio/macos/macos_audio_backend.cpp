/*
 * Fills in the macOS side of the reconciling backend: the texts and interval of its profile, the
 * list of devices and the worker for each of them. Devices come from the microphone provider plus
 * the system audio, and a device's source decides which kind of worker it gets. The microphone
 * workers share the backend's one provider, while the system-audio worker comes from a replaceable
 * factory.
 */
#include "audio/macos/macos_audio_backend.h"

#include "audio/capture_availability.h"
#include "audio/macos/mac_capture_devices.h"
#include "audio/macos/mac_microphone_worker.h"
#include "audio/macos/mac_system_audio_worker.h"
#include "audio/macos/screencapturekit_bridge.h"

namespace tindrel::audio {

namespace {

BackendProfile macos_profile(double reconcile_seconds) {
    return BackendProfile{
        .watch_thread_name = "tindrel-macos-device-watch",
        .listening_status = "Listening through CoreAudio and ScreenCaptureKit",
        .still_stopping_error = "Previous macOS capture watcher is still stopping.",
        .listing_failure_prefix = "Could not list CoreAudio devices: ",
        .counts_label = "macOS audio: {n} inputs, {m} system outputs",
        .reports_worker_statuses = false,
        .reconcile_seconds = reconcile_seconds,
    };
}

}  // namespace

std::unique_ptr<CaptureWorkerHandle> make_mac_system_audio_worker(const CaptureDevice& device, BatchCallback on_batch,
                                                                  ActivityCallback on_activity,
                                                                  StatusCallback on_status) {
    return std::make_unique<MacSystemAudioCaptureWorker>(device, std::move(on_batch), std::move(on_activity),
                                                         std::move(on_status));
}

// The base is initialised before the members and takes just the interval and the device selection
// out of options; the provider and the factory are still intact when their members are set.
MacOSAudioBackend::MacOSAudioBackend(MacOSAudioBackendOptions options)
    : ReconcilingBackend(macos_profile(options.reconcile_seconds), std::move(options.device_selection)),
      provider_(options.microphone_provider ? std::move(options.microphone_provider)
                                            : std::make_shared<CoreAudioMicrophoneProvider>()),
      system_worker_factory_(options.system_worker_factory ? std::move(options.system_worker_factory)
                                                           : SystemWorkerFactory(make_mac_system_audio_worker)) {}

// Called here and not left to the base destructor: by then provider_ and the overrides of this
// class are gone, and a pass still running could no longer use them.
MacOSAudioBackend::~MacOSAudioBackend() { shutdown(); }

// An exception from list_microphones() goes on to the caller, while a failed query for the default
// costs no more than the mark.
std::vector<CaptureDevice> MacOSAudioBackend::available_devices() {
    const std::vector<MicrophoneRecord> microphones = provider_->list_microphones();
    std::optional<std::string> default_id;
    try {
        default_id = provider_->default_microphone_id();
    } catch (...) {
        default_id.reset();  // no default marked: the automatic choice takes the first by name
    }
    // With true the system audio joins the microphones; the same call with an empty list gives the
    // system audio alone.
    return build_macos_capture_devices(microphones, true, default_id);
}

std::unique_ptr<CaptureWorkerHandle> MacOSAudioBackend::make_worker(const CaptureDevice& device,
                                                                    BatchCallback on_batch,
                                                                    ActivityCallback on_activity,
                                                                    StatusCallback on_status) {
    if (device.source == core::Source::remote) {
        return system_worker_factory_(device, std::move(on_batch), std::move(on_activity), std::move(on_status));
    }
    // The provider goes along as a shared pointer, so a worker can keep it alive beyond the
    // backend.
    return std::make_unique<MacMicrophoneCaptureWorker>(device, provider_, std::move(on_batch),
                                                        std::move(on_activity), std::move(on_status));
}

// Gives a list in both cases. Under a held selection it is empty, so system audio is not captured
// in place of a microphone that cannot be listed at the moment.
std::optional<std::vector<CaptureDevice>> MacOSAudioBackend::desired_after_listing_failure(bool selection_held) {
    // The system audio does not depend on the microphone listing.
    if (selection_held) return std::vector<CaptureDevice>{};
    return build_macos_capture_devices({}, true);
}

// The text is reached only if neither check throws. ScreenCaptureKit comes first, so its error is
// the one seen when both would fail.
std::string check_macos_capture_available() {
    screencapturekit_native()->load();
    CoreAudioMicrophoneProvider::check_available();
    return "CoreAudio microphones and ScreenCaptureKit system audio can be used";
}

}  // namespace tindrel::audio
