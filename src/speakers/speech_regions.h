#pragma once

// The search for the stretches of a complete PCM buffer that hold speech: a frame speech detector
// runs over every 30 ms frame, a short run of speech opens a region, 300 ms of non-speech close
// it, both ends are padded, tiny regions dropped and close ones merged. When the Silero detector
// cannot run the WebRTC detector takes over, and when that fails too a plain energy threshold.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "audio/speech_detector.h"

namespace tindrel::speakers {

// Run of speech that opens a region: live batches (5 frames) and media recordings (3 frames).
inline constexpr int SPEECH_REGION_START_MS = 150;
inline constexpr int MEDIA_SPEECH_REGION_START_MS = 90;
// The more sensitive Silero thresholds of media recordings.
inline constexpr double MEDIA_SILERO_SPEECH_THRESHOLD = 0.35;
inline constexpr double MEDIA_SILERO_SILENCE_THRESHOLD = 0.15;
// Run of non-speech that closes a region (10 frames).
inline constexpr int SPEECH_REGION_END_MS = 300;
// Added before the first speech frame and after the start of the closing run.
inline constexpr int SPEECH_REGION_PADDING_MS = 150;
// Regions whose gap is at most this become one.
inline constexpr int SPEECH_REGION_MERGE_GAP_MS = 250;
// Shortest region the detector scan keeps.
inline constexpr double MIN_SPEECH_REGION_SECONDS = 0.25;
// The shortest speaker turn; also the shortest region the energy scan closes.
inline constexpr double MIN_SPEAKER_TURN_SECONDS = 0.8;

// Seconds from the start of the buffer, start < end.
struct SpeechRegion {
    double start = 0.0;
    double end = 0.0;
    bool operator==(const SpeechRegion&) const = default;
};

// Takes PCM bytes, the sample rate and the sample width in bytes; returns regions in time order.
using SpeechRegionFinder = std::function<std::vector<SpeechRegion>(std::span<const std::uint8_t> pcm,
                                                                   int sample_rate, int sample_width_bytes)>;

struct SpeechRegionOptions {
    // Used instead of a new Silero detector when given; the caller keeps it alive for the call.
    audio::SpeechDetector* speech_detector = nullptr;
    int start_ms = SPEECH_REGION_START_MS;
    // A new Silero detector gets these when both are given, else its defaults.
    std::optional<double> silero_speech_threshold = std::nullopt;
    std::optional<double> silero_silence_threshold = std::nullopt;
};

// The regions by the given or a new Silero detector; when that fails (one warning), by a new
// WebRTC detector for the remote side; when that fails too (another warning), by the energy scan,
// whose errors (a sample width other than 2) reach the caller.
std::vector<SpeechRegion> find_speech_regions(std::span<const std::uint8_t> pcm, int sample_rate,
                                              int sample_width_bytes = 2,
                                              const SpeechRegionOptions& options = {});

// The media calibration: 90 ms of speech open a region, Silero thresholds 0.35 and 0.15.
std::vector<SpeechRegion> find_media_speech_regions(std::span<const std::uint8_t> pcm, int sample_rate,
                                                    int sample_width_bytes = 2);

}  // namespace tindrel::speakers
