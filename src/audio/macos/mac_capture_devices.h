#pragma once

// The capture devices of macOS: each microphone a provider lists ("self", key
// "macos:self:{id}:{label}") and the system audio, one fixed device ("remote",
// "macos:remote:system") that is always listed and always the default.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.h"
#include "audio/macos/microphone_provider.h"

namespace tindrel::audio {

inline constexpr std::string_view MAC_SYSTEM_AUDIO_KEY = "macos:remote:system";
inline constexpr int MAC_NATIVE_SAMPLE_RATE = 48000;
inline constexpr int MAC_NATIVE_CHANNELS = 2;

// The microphones in list order, then the system audio when included. A microphone without an id
// takes its list position as id, one without a name the label "Microphone {i}"; a later
// microphone with the same key replaces an earlier one in its place.
std::vector<CaptureDevice> build_macos_capture_devices(const std::vector<MicrophoneRecord>& microphone_infos,
                                                       bool include_system_audio = true,
                                                       const std::optional<std::string>& default_microphone_id = std::nullopt);

}  // namespace tindrel::audio
