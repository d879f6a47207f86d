// Builds for systems other than macOS have no CoreAudio: the recorder library is not installed.

#include <stdexcept>

#include "audio/macos/microphone_provider.h"

namespace tindrel::audio {

std::vector<MicrophoneRecord> CoreAudioMicrophoneProvider::list_microphones() {
    throw std::runtime_error(COREAUDIO_NOT_INSTALLED_MESSAGE);
}

std::shared_ptr<MicrophoneRecorder> CoreAudioMicrophoneProvider::open_recorder(const std::string&, int, int, int) {
    throw std::runtime_error(COREAUDIO_NOT_INSTALLED_MESSAGE);
}

std::optional<std::string> CoreAudioMicrophoneProvider::default_microphone_id() { return std::nullopt; }

void CoreAudioMicrophoneProvider::check_available() { throw std::runtime_error(COREAUDIO_NOT_INSTALLED_MESSAGE); }

}  // namespace tindrel::audio
