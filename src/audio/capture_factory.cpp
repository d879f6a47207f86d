// The one place that knows which capture backend each platform gets.

#include "audio/capture.h"

#if defined(__linux__)
#include "audio/pulse/linux_pulse_backend.h"
#endif

namespace tindrel::audio {

std::unique_ptr<AudioBackend> create_audio_backend(std::optional<std::string> platform_name) {
    const std::string platform = platform_name ? *platform_name : running_platform_name();
#if defined(__linux__)
    if (platform.starts_with("linux")) return std::make_unique<LinuxPulseAudioBackend>();
#endif
    // The Windows and macOS backends are not part of this build: those platforms are unsupported.
    return std::make_unique<UnsupportedAudioBackend>(platform);
}

}  // namespace tindrel::audio
