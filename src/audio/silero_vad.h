#pragma once

// The streaming Silero detector: 30 ms frames are regrouped into the model's 512-sample windows,
// each window is run with 64 samples of context and the stream's own recurrent state, and the
// speech flag follows the probability with hysteresis between two thresholds.

#include <array>
#include <memory>
#include <vector>

#include "audio/speech_detector.h"
#include "core/constants.h"

namespace tindrel::audio {

namespace internal {
class SileroModel;
}

struct SileroOptions {
    double speech_threshold = core::SILERO_SPEECH_THRESHOLD;    // enter speech at or above
    double silence_threshold = core::SILERO_SILENCE_THRESHOLD;  // leave speech below
    int window_samples = core::SILERO_WINDOW_SAMPLES;
    int context_samples = core::SILERO_CONTEXT_SAMPLES;
};

class SileroStreamingVad : public SpeechDetector {
public:
    // Checks the options (std::invalid_argument, before any model is touched), then loads the
    // process's shared model or reuses it; a model that cannot be loaded throws
    // std::runtime_error.
    explicit SileroStreamingVad(SileroOptions options = {});
    // Runs the given model instead of the shared one.
    SileroStreamingVad(std::shared_ptr<internal::SileroModel> model, SileroOptions options = {});
    ~SileroStreamingVad() override;

    // Only 16 kHz, 16-bit frames (std::invalid_argument otherwise, checked on every frame);
    // a failing model run throws std::runtime_error.
    SpeechDecision process_frame(PcmView frame, int sample_rate, int sample_width_bytes) override;

    const SileroOptions& options() const { return options_; }
    bool in_speech() const { return in_speech_; }

private:
    SileroOptions options_;
    std::shared_ptr<internal::SileroModel> model_;
    std::array<float, 256> state_{};
    // The context followed by room for one window; the context part carries over between runs.
    std::vector<float> input_;
    std::vector<float> pending_;
    double last_probability_ = 0.0;
    bool in_speech_ = false;
};

}  // namespace tindrel::audio
