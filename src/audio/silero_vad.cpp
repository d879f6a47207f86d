/*
 * Cuts a stream of PCM frames into model windows and gives one speech decision per frame. Samples
 * wait in a pending buffer until a window is full; each window is placed behind the tail of the
 * one before it and run through the model, and the highest probability among the frame's windows
 * drives the speech flag. Pending samples, context, recurrent state and the last probability all
 * carry over between calls, so the frames must arrive in stream order.
 */
#include "audio/silero_vad.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "audio/pcm16.h"
#include "audio/internal/silero_model.h"

namespace tindrel::audio {

namespace {

constexpr int SILERO_RATE = 16000;

SileroOptions checked(SileroOptions options) {
    // Written as a negated comparison so that a NaN threshold is refused too.
    if (!(options.silence_threshold < options.speech_threshold)) {
        throw std::invalid_argument("silence_threshold must be lower than speech_threshold.");
    }
    if (options.window_samples <= 0) throw std::invalid_argument("window_samples must be positive.");
    // A context longer than a window would reach back past the newest window into the older
    // context.
    if (options.context_samples < 0 || options.context_samples > options.window_samples) {
        throw std::invalid_argument("context_samples must be between 0 and window_samples.");
    }
    return options;
}

}  // namespace

static_assert(internal::SILERO_STATE_VALUES == 256, "the detector keeps the whole recurrent state");

SileroStreamingVad::SileroStreamingVad(SileroOptions options)
    : options_(checked(options)), model_(internal::shared_silero_model()) {
    // The zeros give the first window a context of silence.
    input_.assign(static_cast<std::size_t>(options_.context_samples + options_.window_samples), 0.0f);
}

SileroStreamingVad::SileroStreamingVad(std::shared_ptr<internal::SileroModel> model, SileroOptions options)
    : options_(checked(options)), model_(std::move(model)) {
    if (!model_) throw std::invalid_argument("SileroStreamingVad needs a model.");
    input_.assign(static_cast<std::size_t>(options_.context_samples + options_.window_samples), 0.0f);
}

SileroStreamingVad::~SileroStreamingVad() = default;

SpeechDecision SileroStreamingVad::process_frame(PcmView frame, int sample_rate, int sample_width_bytes) {
    if (sample_rate != SILERO_RATE) throw std::invalid_argument("Silero VAD expects 16 kHz audio.");
    if (sample_width_bytes != 2) throw std::invalid_argument("Silero VAD expects 16-bit PCM audio.");
    const double level = normalized_pcm_rms(frame, sample_width_bytes);

    const std::size_t count = frame.size() / 2;
    pending_.reserve(pending_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        // Scales to the range from -1.0 to just under 1.0: -32768 becomes -1.0 and 16384 becomes
        // 0.5.
        pending_.push_back(static_cast<float>(pcm16_at(&frame[2 * i])) / 32768.0f);
    }

    const auto window = static_cast<std::size_t>(options_.window_samples);
    const auto context = static_cast<std::size_t>(options_.context_samples);
    std::optional<double> best;
    std::size_t consumed = 0;
    // With 512-sample windows and 480-sample frames, the first frame runs nothing, the second
    // makes 960 samples, runs one window and leaves 448 for the third.
    while (pending_.size() - consumed >= window) {
        const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(consumed);
        std::copy(first, first + static_cast<std::ptrdiff_t>(window),
                  input_.begin() + static_cast<std::ptrdiff_t>(context));
        const double probability = model_->run(input_, internal::SileroState(state_));
        // The next window's context is the end of this one.
        std::copy(input_.end() - static_cast<std::ptrdiff_t>(context), input_.end(), input_.begin());
        best = best ? std::max(*best, probability) : probability;
        consumed += window;
    }
    // Erasing once after the loop avoids shifting the buffer for every window.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));

    // A frame that completes no window repeats the previous probability, which is 0.0 before the
    // first run.
    const double probability = best.value_or(last_probability_);
    last_probability_ = probability;
    // Between the two thresholds the flag keeps its value: with 0.5 and 0.3, a probability of 0.4
    // sustains speech but does not start it.
    if (in_speech_) {
        if (probability < options_.silence_threshold) in_speech_ = false;
    } else if (probability >= options_.speech_threshold) {
        in_speech_ = true;
    }
    return {
        .is_speech = in_speech_, .speech_probability = std::clamp(probability, 0.0, 1.0), .rms_level = level};
}

}  // namespace tindrel::audio
