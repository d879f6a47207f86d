/*
 * Finds speech by trying three scans in a fixed order, moving on when one throws a standard
 * exception. Both detector scans share one helper and differ in the detector they pass, while the
 * energy scan works without a detector. The media entry point runs through the same chain with its
 * own calibration.
 */
#include "speakers/speech_regions.h"

#include <exception>
#include <memory>
#include <string>

#include "audio/silero_vad.h"
#include "audio/webrtc_vad.h"
#include "core/logging.h"
#include "speakers/internal/speech_region_scans.h"

namespace tindrel::speakers {

namespace {

std::unique_ptr<audio::SpeechDetector> new_silero_detector(const SpeechRegionOptions& options) {
    audio::SileroOptions silero;
    // One threshold alone is ignored, so a speech threshold is never paired with a silence
    // threshold from the defaults.
    if (options.silero_speech_threshold && options.silero_silence_threshold) {
        silero.speech_threshold = *options.silero_speech_threshold;
        silero.silence_threshold = *options.silero_silence_threshold;
    }
    return std::make_unique<audio::SileroStreamingVad>(silero);
}

}  // namespace

std::vector<SpeechRegion> find_speech_regions(std::span<const std::uint8_t> pcm, int sample_rate,
                                              int sample_width_bytes, const SpeechRegionOptions& options) {
    try {
        // Declared outside the branch so that a detector made here outlives the scan that uses the
        // raw pointer.
        std::unique_ptr<audio::SpeechDetector> own_detector;
        audio::SpeechDetector* detector = options.speech_detector;
        if (detector == nullptr) {
            own_detector = new_silero_detector(options);
            detector = own_detector.get();
        }
        return internal::find_speech_regions_with_detector(pcm, sample_rate, sample_width_bytes, *detector,
                                                           options.start_ms);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::warn,
                          std::string("Silero offline VAD failed, trying WebRTC VAD: ") + error.what());
    }
    try {
        audio::WebRtcSpeechDetector detector(core::Source::remote);
        // Starts again at the first byte, so no regions from the failed scan are mixed in.
        return internal::find_speech_regions_with_detector(pcm, sample_rate, sample_width_bytes, detector,
                                                           options.start_ms);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::warn,
                          std::string("WebRTC offline VAD failed, using energy fallback: ") + error.what());
    }
    // Stands outside any try block, so its exceptions end the call.
    return internal::find_speech_regions_by_energy(pcm, sample_rate, sample_width_bytes);
}

std::vector<SpeechRegion> find_media_speech_regions(std::span<const std::uint8_t> pcm, int sample_rate,
                                                    int sample_width_bytes) {
    // Leaves speech_detector null, because the thresholds only reach a detector created here.
    return find_speech_regions(pcm, sample_rate, sample_width_bytes,
                               {.start_ms = MEDIA_SPEECH_REGION_START_MS,
                                .silero_speech_threshold = MEDIA_SILERO_SPEECH_THRESHOLD,
                                .silero_silence_threshold = MEDIA_SILERO_SILENCE_THRESHOLD});
}

}  // namespace tindrel::speakers
