#pragma once

// The thin platform layer of the macOS microphones: a provider lists them and opens a recorder
// for one, which delivers blocks of 32-bit float samples. The backend logic talks only to this
// interface, so it also runs against a fake provider; the real one is CoreAudioMicrophoneProvider.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tindrel::audio {

// One microphone as a provider lists it; either field may be missing.
struct MicrophoneRecord {
    std::optional<std::string> id{};    // the provider's identifier of the microphone
    std::optional<std::string> name{};
};

// What one record() gave: `frames` rows of `channels` samples, interleaved, on the scale -1..1.
struct RecordedBlock {
    int frames = 0;
    int channels = 1;
    std::vector<float> samples;
};

// An open recorder; closing it is leaving the recording.
class MicrophoneRecorder {
public:
    virtual ~MicrophoneRecorder() = default;
    // Blocks until `frames` sample frames were captured (a recorder may give fewer, or more
    // channels than asked) and returns them; throws when recording fails or the recorder was closed.
    virtual RecordedBlock record(int frames) = 0;
    // Ends the recording. Safe from any thread, also while record() blocks on another one (which
    // then returns or fails, and nothing it uses is freed under it); a second call does nothing.
    virtual void close() = 0;
};

class MacMicrophoneProvider {
public:
    virtual ~MacMicrophoneProvider() = default;
    // May throw.
    virtual std::vector<MicrophoneRecord> list_microphones() = 0;
    virtual std::shared_ptr<MicrophoneRecorder> open_recorder(const std::string& device_id, int sample_rate,
                                                              int channels, int block_size) = 0;
    // The default microphone's id; absent when the provider cannot tell (the default).
    virtual std::optional<std::string> default_microphone_id() { return std::nullopt; }
};

// The text of the error that a missing recorder library gives.
extern const char* const COREAUDIO_NOT_INSTALLED_MESSAGE;

// Microphones over CoreAudio: every input device that is not a loopback device, recorded through
// an audio queue. On systems other than macOS it is not installed: every call throws
// COREAUDIO_NOT_INSTALLED_MESSAGE (default_microphone_id() gives none).
class CoreAudioMicrophoneProvider final : public MacMicrophoneProvider {
public:
    std::vector<MicrophoneRecord> list_microphones() override;
    std::shared_ptr<MicrophoneRecorder> open_recorder(const std::string& device_id, int sample_rate, int channels,
                                                      int block_size) override;
    std::optional<std::string> default_microphone_id() override;

    // Throws COREAUDIO_NOT_INSTALLED_MESSAGE when the recorder library cannot be used here.
    static void check_available();
};

}  // namespace tindrel::audio
