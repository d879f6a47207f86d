/*
 * Wraps the C voice detector in an owning class and builds a per-frame speech decision on top of
 * it. A frame is measured for level and judged by the detector, and both must agree; a microphone
 * frame must also clear a noise floor carried from frame to frame. Frames therefore have to be
 * passed in stream order, with one detector object per stream.
 */
#include "audio/webrtc_vad.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "audio/internal/webrtc_vad_api.h"

namespace tindrel::audio {

struct WebRtcVad::Instance {
    struct Free {
        void operator()(VadInst* handle) const { WebRtcVad_Free(handle); }
    };
    // The deleter calls the library's own free function, so a constructor that throws after
    // creation still releases the detector.
    std::unique_ptr<VadInst, Free> handle;
    // Frames arrive as bytes that need not be aligned for int16_t.
    std::vector<std::int16_t> samples;
};

WebRtcVad::WebRtcVad(int mode) : instance_(std::make_unique<Instance>()) {
    if (mode < 0 || mode > 3) {
        throw std::invalid_argument("WebRTC VAD mode must be 0, 1, 2 or 3, got " + std::to_string(mode) + ".");
    }
    instance_->handle.reset(WebRtcVad_Create());
    // The null test comes first, so a failed creation never reaches the init call.
    if (!instance_->handle || WebRtcVad_Init(instance_->handle.get()) != 0) {
        throw std::runtime_error(
            "The WebRTC voice detector (libwebrtc-audio-processing) is missing or could not start; "
            "install the project's dependencies.");
    }
    if (WebRtcVad_set_mode(instance_->handle.get(), mode) != 0) {
        throw std::invalid_argument("WebRTC VAD refused mode " + std::to_string(mode) + ".");
    }
}

WebRtcVad::~WebRtcVad() = default;

bool WebRtcVad::is_speech(PcmView frame, int sample_rate) {
    // Two bytes make a sample, so a 320-byte frame gives 160; a trailing odd byte is left out.
    const std::size_t count = frame.size() / 2;
    instance_->samples.resize(count);
    // An empty frame skips the copy, since memcpy must not be given null pointers even for zero
    // bytes.
    if (count > 0) std::memcpy(instance_->samples.data(), frame.data(), count * 2);
    const int verdict = WebRtcVad_Process(instance_->handle.get(), sample_rate, instance_->samples.data(), count);
    if (verdict < 0) {
        throw std::invalid_argument("WebRTC VAD rejected a frame of " + std::to_string(count) + " samples at " +
                                    std::to_string(sample_rate) + " Hz.");
    }
    return verdict == 1;
}

WebRtcSpeechDetector::WebRtcSpeechDetector(core::Source source, WebRtcDetectorOptions options)
    : WebRtcSpeechDetector(source, std::make_unique<WebRtcVad>(options.mode), options) {}

// The parameter is empty after the move, so the null test has to read the member vad_.
WebRtcSpeechDetector::WebRtcSpeechDetector(core::Source source, std::unique_ptr<Vad> vad,
                                           WebRtcDetectorOptions options)
    : source_(source), options_(options), vad_(std::move(vad)) {
    if (!vad_) throw std::invalid_argument("WebRtcSpeechDetector needs a voice detector.");
}

SpeechDecision WebRtcSpeechDetector::process_frame(PcmView frame, int sample_rate, int sample_width_bytes) {
    const double level = normalized_pcm_rms(frame, sample_width_bytes);
    // Runs for quiet frames too, so the detector sees the whole stream. If it throws, the noise
    // floor has not been touched yet.
    const bool raw = vad_->is_speech(frame, sample_rate);
    bool speech = raw && level >= options_.min_voice_rms;
    if (source_ == core::Source::self) {
        // The first frame of the microphone sets the floor to its own level (so with a positive
        // margin it is never speech); the floor then follows non-speech frames and stays still
        // during speech.
        const bool first = !noise_floor_;
        if (first) noise_floor_ = level;
        speech = speech && level >= *noise_floor_ + options_.self_voice_rms_margin;
        if (!first && !speech) {
            // A frame the detector called voice but which missed a level limit counts as
            // non-speech here and moves the floor as well. With floor 0.010, level 0.020 and alpha
            // 0.1 the new floor is 0.009 + 0.002 = 0.011.
            noise_floor_ = *noise_floor_ * (1.0 - options_.noise_floor_alpha) + level * options_.noise_floor_alpha;
        }
    }
    return {.is_speech = speech, .speech_probability = speech ? 1.0 : 0.0, .rms_level = level};
}

}  // namespace tindrel::audio
