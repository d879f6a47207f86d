/*
 * Fills in what a ReconcilingBackend needs for WASAPI: the profile of texts and settings, the
 * device listing and the worker for one device. Control enters through start, which tests the
 * layer and then hands over to the base class; the base's overridable hooks are answered here. The
 * listing, the check and each worker are given the same loader.
 */
#include "audio/wasapi/windows_wasapi_backend.h"

#include "audio/capture_availability.h"
#include "audio/wasapi/wasapi_devices.h"
#include "audio/wasapi/windows_wasapi_worker.h"

namespace tindrel::audio {

namespace {

BackendProfile wasapi_profile(double reconcile_seconds) {
    return BackendProfile{
        .watch_thread_name = "tindrel-wasapi-device-watch",
        .listening_status = "Listening through WASAPI devices",
        .still_stopping_error = "Previous WASAPI capture watcher is still stopping.",
        .listing_failure_prefix = "Could not list WASAPI devices: ",
        .counts_label = "WASAPI: {n} inputs, {m} outputs",
        .reports_worker_statuses = true,
        .reconcile_seconds = reconcile_seconds,
    };
}

}  // namespace

// The loader is settled here: an absent one becomes load_portaudio_layer, so the other methods use
// layer_loader_ without testing it.
WindowsWasapiBackend::WindowsWasapiBackend(int sample_rate, int channels, int frame_ms, double reconcile_seconds,
                                           std::optional<CaptureDeviceSelection> device_selection,
                                           PortAudioLayerLoader layer_loader)
    : ReconcilingBackend(wasapi_profile(reconcile_seconds), std::move(device_selection)),
      sample_rate_(sample_rate),
      channels_(channels),
      frame_ms_(frame_ms),
      layer_loader_(layer_loader ? std::move(layer_loader) : PortAudioLayerLoader(load_portaudio_layer)) {}

// Shuts down while this object is still whole; once this body ends, layer_loader_ is destroyed and
// virtual calls no longer reach the overrides below.
WindowsWasapiBackend::~WindowsWasapiBackend() { shutdown(); }

void WindowsWasapiBackend::start(BatchCallback on_batch, StatusCallback on_status, ActivityCallback on_activity,
                                 std::optional<CaptureDeviceSelection> device_selection) {
    // Throws before a callback is moved or the base is entered, so a failed check leaves the
    // base's state as it was.
    ensure_wasapi_available(layer_loader_);
    ReconcilingBackend::start(std::move(on_batch), std::move(on_status), std::move(on_activity),
                              std::move(device_selection));
}

std::vector<CaptureDevice> WindowsWasapiBackend::available_devices() {
    // The temporary shared_ptr holds the layer until the listing has returned.
    return list_wasapi_devices(*require_portaudio_layer(layer_loader_));
}

std::unique_ptr<CaptureWorkerHandle> WindowsWasapiBackend::make_worker(const CaptureDevice& device,
                                                                       BatchCallback on_batch,
                                                                       ActivityCallback on_activity,
                                                                       StatusCallback on_status) {
    // The loader is copied rather than moved, because later listings and workers need it again.
    return std::make_unique<WindowsWasapiCaptureWorker>(device, sample_rate_, channels_, frame_ms_,
                                                        std::move(on_batch), std::move(on_activity),
                                                        std::move(on_status), layer_loader_);
}

std::string check_wasapi_available() { return check_wasapi_available(PortAudioLayerLoader(load_portaudio_layer)); }

}  // namespace tindrel::audio
