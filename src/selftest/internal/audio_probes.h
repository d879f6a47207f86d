#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/capture.h"

namespace tindrel::selftest::internal {

// The streaming Silero detector is built with its defaults and classifies one frame of silence;
// its probability must lie in 0..1.
std::string silero_probe();

using ToolFinder = std::function<std::optional<std::filesystem::path>(const std::string&)>;
// Whether a platform's capture layer can run: throws the layer's own error when it cannot (not
// installed, unavailable), else answers a detail of what it found (may be empty).
using CaptureProbe = std::function<std::string()>;
using BackendFactory = std::function<std::unique_ptr<audio::AudioBackend>(const std::optional<std::string>&)>;

// The capture layer's probe of a platform: Windows, the WASAPI host API; macOS, the frameworks
// and the recorder library. Empty where the build has none.
CaptureProbe platform_capture_probe(const std::string& platform);

struct AudioCheckInputs {
    std::optional<std::string> platform{};  // the running platform when absent
    ToolFinder find_tool{};                 // Linux: where pactl and parec are found
    CaptureProbe capture_probe{};           // Windows and macOS
    BackendFactory create_backend{};        // audio::create_audio_backend when empty
};

// The capture backend of the platform exists; then Linux finds the PulseAudio programs, Windows
// and macOS pass their capture probe. The backend's class name, and the probe's detail after ", ".
std::string audio_backend_probe(const AudioCheckInputs& inputs);

}  // namespace tindrel::selftest::internal
