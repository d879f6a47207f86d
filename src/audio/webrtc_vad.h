#pragma once

// The WebRTC voice detector: a yes/no verdict per 10, 20 or 30 ms frame, and a SpeechDetector
// that gates it by level and, for the microphone, by an adaptive noise floor.

#include <memory>
#include <optional>

#include "audio/speech_detector.h"
#include "core/constants.h"
#include "core/records.h"

namespace tindrel::audio {

// Owns one WebRTC detector instance, initialised and set to the given aggressiveness.
class WebRtcVad : public Vad {
public:
    // A mode outside 0..3 throws std::invalid_argument; an instance that cannot be made throws
    // std::runtime_error.
    explicit WebRtcVad(int mode = core::VAD_MODE);
    ~WebRtcVad() override;
    WebRtcVad(const WebRtcVad&) = delete;
    WebRtcVad& operator=(const WebRtcVad&) = delete;

    // A frame the detector rejects (rate or length) throws std::invalid_argument.
    bool is_speech(PcmView frame, int sample_rate) override;

private:
    struct Instance;
    std::unique_ptr<Instance> instance_;
};

struct WebRtcDetectorOptions {
    int mode = core::VAD_MODE;
    double min_voice_rms = core::MIN_VOICE_RMS;
    double self_voice_rms_margin = core::SELF_VOICE_RMS_MARGIN;
    double noise_floor_alpha = core::NOISE_FLOOR_ALPHA;
};

// Frames below min_voice_rms are never speech. For "self" the first frame only sets the noise
// floor; later frames must reach floor + margin, and every non-speech frame pulls the floor
// towards its level by noise_floor_alpha. "remote" has no floor.
class WebRtcSpeechDetector : public SpeechDetector {
public:
    explicit WebRtcSpeechDetector(core::Source source, WebRtcDetectorOptions options = {});
    // Runs the given yes/no detector instead of its own (options.mode is then unused).
    WebRtcSpeechDetector(core::Source source, std::unique_ptr<Vad> vad, WebRtcDetectorOptions options = {});

    SpeechDecision process_frame(PcmView frame, int sample_rate, int sample_width_bytes) override;

    core::Source source() const { return source_; }
    const WebRtcDetectorOptions& options() const { return options_; }
    // Absent until the first frame of a "self" stream; always absent for "remote".
    std::optional<double> noise_floor() const { return noise_floor_; }

private:
    core::Source source_;
    WebRtcDetectorOptions options_;
    std::unique_ptr<Vad> vad_;
    std::optional<double> noise_floor_;
};

}  // namespace tindrel::audio
