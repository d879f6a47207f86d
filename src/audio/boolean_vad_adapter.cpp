/*
 * Measures each frame's level first and then asks the wrapped detector about the same frame, so
 * one decision carries both answers.
 */
#include "audio/boolean_vad_adapter.h"

#include <stdexcept>
#include <utility>

namespace tindrel::audio {

BooleanVadAdapter::BooleanVadAdapter(std::unique_ptr<Vad> vad) : vad_(std::move(vad)) {
    // Tests the member, because the parameter has already been moved from here.
    if (!vad_) throw std::invalid_argument("BooleanVadAdapter needs a voice detector.");
}

SpeechDecision BooleanVadAdapter::process_frame(PcmView frame, int sample_rate, int sample_width_bytes) {
    const double level = normalized_pcm_rms(frame, sample_width_bytes);
    const bool speech = vad_->is_speech(frame, sample_rate);
    return {.is_speech = speech, .speech_probability = speech ? 1.0 : 0.0, .rms_level = level};
}

}  // namespace tindrel::audio
