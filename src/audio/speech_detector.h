#pragma once

// The verdict "speech or not" on one frame of PCM, behind one interface, and the level measure
// every detector reports with it.

#include <cstdint>
#include <span>

namespace tindrel::audio {

using PcmView = std::span<const std::uint8_t>;

// The verdict on one frame.
struct SpeechDecision {
    bool is_speech = false;
    double speech_probability = 0.0;  // 0..1; boolean detectors give exactly 0.0 or 1.0
    double rms_level = 0.0;           // the frame's normalized_pcm_rms
    bool operator==(const SpeechDecision&) const = default;
};

// A detector keeps state from frame to frame: one instance serves one stream of consecutive
// frames, on one thread.
class SpeechDetector {
public:
    virtual ~SpeechDetector() = default;
    virtual SpeechDecision process_frame(PcmView frame, int sample_rate, int sample_width_bytes) = 0;
};

// A detector that only says yes or no.
class Vad {
public:
    virtual ~Vad() = default;
    virtual bool is_speech(PcmView frame, int sample_rate) = 0;
};

// Root mean square of signed 16-bit little-endian samples over 32768, capped at 1.0. An empty
// frame gives 0.0 whatever the width; a trailing odd byte is ignored. A width other than 2 throws
// std::invalid_argument.
double normalized_pcm_rms(PcmView frame, int sample_width_bytes = 2);

}  // namespace tindrel::audio
