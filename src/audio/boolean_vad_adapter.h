#pragma once

// Turns a detector that only says yes or no into a SpeechDetector: probability 1.0 or 0.0, with
// the frame's level.

#include <memory>

#include "audio/speech_detector.h"

namespace tindrel::audio {

class BooleanVadAdapter : public SpeechDetector {
public:
    // Throws std::invalid_argument for an empty pointer.
    explicit BooleanVadAdapter(std::unique_ptr<Vad> vad);

    SpeechDecision process_frame(PcmView frame, int sample_rate, int sample_width_bytes) override;

private:
    std::unique_ptr<Vad> vad_;
};

}  // namespace tindrel::audio
