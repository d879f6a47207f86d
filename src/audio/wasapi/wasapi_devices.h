#pragma once

// The capture devices of the WASAPI host API, built from the records the PortAudio layer reports:
// microphones are "self" devices, loopback devices (inputs that record what an output plays)
// "remote" devices, each under the key "wasapi:{source}:{index}:{name}".

#include <optional>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/wasapi/portaudio_layer.h"

namespace tindrel::audio {

// The rate of a device whose default rate is missing or not a usable number.
inline constexpr int WASAPI_FALLBACK_SAMPLE_RATE = 48000;

// The devices in the order of the records; a record without a whole index or without input
// channels gives none, and a later record with the same key replaces the earlier one in its place.
std::vector<CaptureDevice> build_wasapi_capture_devices(const std::vector<PortAudioDeviceRecord>& device_infos,
                                                        std::optional<int> default_self_index = std::nullopt,
                                                        std::optional<int> default_remote_index = std::nullopt);

// The index of the default microphone within WASAPI: the host API's own default input, else the
// system-wide default input when it belongs to the WASAPI host API; none otherwise.
std::optional<int> wasapi_default_input_index(const std::optional<PortAudioHostApiRecord>& host_api_info,
                                              const std::optional<PortAudioDeviceRecord>& generic_default_info);

// The record's index as an int; none without a record or without a whole index.
std::optional<int> optional_device_index(const std::optional<PortAudioDeviceRecord>& value);

// An optional operation of the layer: its answer, or none when it throws.
template <typename Operation>
std::optional<PortAudioDeviceRecord> call_optional_device_info(Operation&& operation) {
    try {
        return operation();
    } catch (...) {
        return std::nullopt;
    }
}

// The whole listing of one pass through a fresh instance of the layer, which is terminated
// whatever happens. Throws what the layer throws.
std::vector<CaptureDevice> list_wasapi_devices(PortAudioLayer& layer);

// The layer, or the not-installed error when it is missing.
std::shared_ptr<PortAudioLayer> require_portaudio_layer(const PortAudioLayerLoader& loader);

// The check of every start: the layer is there (else the not-installed error) and offers the
// WASAPI host API (else PortAudio's own error).
void ensure_wasapi_available(const PortAudioLayerLoader& loader);

// The same check, also listing the devices once; a short description of what was found.
std::string check_wasapi_available(const PortAudioLayerLoader& loader);

}  // namespace tindrel::audio
