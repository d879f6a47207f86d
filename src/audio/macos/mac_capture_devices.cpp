/*
 * Turns the records of a microphone provider into capture devices and adds the fixed system audio
 * entry. The device name serves as the key: a microphone's is built from its id and label, and two
 * records with equal keys end up as one device. The function keeps no state, so the result depends
 * on its arguments alone.
 */
#include "audio/macos/mac_capture_devices.h"

#include <algorithm>

#include "core/text.h"

namespace tindrel::audio {

// Thrown by the provider of builds without CoreAudio, and by the microphone worker when it has no
// provider.
const char* const COREAUDIO_NOT_INSTALLED_MESSAGE =
    "The CoreAudio recorder library is not installed: microphone capture needs Tindrel's macOS audio "
    "components. Install the macOS dependencies by installing Tindrel for macOS again.";

std::vector<CaptureDevice> build_macos_capture_devices(const std::vector<MicrophoneRecord>& microphone_infos,
                                                       bool include_system_audio,
                                                       const std::optional<std::string>& default_microphone_id) {
    std::vector<CaptureDevice> devices;
    for (std::size_t i = 0; i < microphone_infos.size(); ++i) {
        const MicrophoneRecord& record = microphone_infos[i];
        const std::string position = std::to_string(i);
        const std::string id = record.id && !record.id->empty() ? *record.id : position;
        // A name of blanks gives an empty label: only a missing or empty name is replaced.
        const std::string label =
            record.name && !record.name->empty()
                ? std::string(core::strip_blanks(core::blank_control_characters(*record.name)))
                : "Microphone " + position;
        CaptureDevice device;
        // The id "abc" with the label "USB Mic" gives "macos:self:abc:USB Mic". Control characters
        // are blanked in the key only; backend_id keeps the id unchanged, as the provider must
        // recognise it.
        device.name = "macos:self:" + core::blank_control_characters(id) + ":" + label;
        device.source = core::Source::self;
        // This is the place in the provider's list, not in the result: if the third record repeats
        // the first one's key, the first device carries index 2.
        device.index = static_cast<std::int64_t>(i);
        device.backend_id = id;
        device.sample_rate = MAC_NATIVE_SAMPLE_RATE;
        device.channels = 1;
        device.backend = "coreaudio";
        device.is_default = default_microphone_id && *default_microphone_id == id;
        auto same = std::find_if(devices.begin(), devices.end(),
                                 [&](const CaptureDevice& known) { return known.name == device.name; });
        if (same != devices.end()) {
            *same = std::move(device);
        } else {
            devices.push_back(std::move(device));
        }
    }
    if (include_system_audio) {
        CaptureDevice system;
        system.name = std::string(MAC_SYSTEM_AUDIO_KEY);
        system.source = core::Source::remote;
        system.backend_id = "system";
        system.sample_rate = MAC_NATIVE_SAMPLE_RATE;
        system.channels = MAC_NATIVE_CHANNELS;
        system.is_loopback = true;
        system.backend = "screencapturekit";
        system.is_default = true;
        devices.push_back(std::move(system));
    }
    return devices;
}

}  // namespace tindrel::audio
