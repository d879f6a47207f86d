// The one place that knows which capture backend each platform gets. The Windows and macOS
// backends are part of every build; where their platform layer is missing (any build for another
// system) they fail as a missing layer does: the Windows one refuses to start, the macOS one
// reports on every pass that its microphones and system audio cannot be reached.

#include "audio/capture.h"
#include "audio/macos/macos_audio_backend.h"
#include "audio/wasapi/windows_wasapi_backend.h"

#if defined(__linux__)
#include "audio/pulse/linux_pulse_backend.h"
#endif

namespace tindrel::audio {

std::unique_ptr<AudioBackend> create_audio_backend(std::optional<std::string> platform_name) {
    const std::string platform = platform_name ? *platform_name : running_platform_name();
#if defined(__linux__)
    if (platform.starts_with("linux")) return std::make_unique<LinuxPulseAudioBackend>();
#endif
    if (platform.starts_with("win")) return std::make_unique<WindowsWasapiBackend>();
    if (platform == "darwin") return std::make_unique<MacOSAudioBackend>();
    return std::make_unique<UnsupportedAudioBackend>(platform);
}

}  // namespace tindrel::audio
