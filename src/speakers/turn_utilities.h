#pragma once

// What the turn analysis, the coalescer and the window do with speaker turns around recognition:
// join two turns with their voiceprints, cut turns too long for one recognition pass, cut a
// stretch out of PCM, and the rule of when a turn's voiceprint can be trusted.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records.h"
#include "speakers/voiceprint.h"

namespace tindrel::speakers {

// A turn shorter than this is weak; in the turn analysis a turn without any vector and shorter
// than this sticks to its predecessor.
inline constexpr double WEAK_TURN_SECONDS = 2.5;
// Least speech seconds and least window count of a confident voiceprint (fewer windows also make
// a turn weak).
inline constexpr double CONFIDENT_VOICEPRINT_SECONDS = 1.8;
inline constexpr std::int64_t CONFIDENT_VOICEPRINT_WINDOWS = 2;
// Cosine that lets a weak turn join a neighbour, and the longest weak turn without any vector
// that may join one.
inline constexpr double SHORT_CONTINUITY_SIMILARITY = 0.88;
inline constexpr double MAX_UNCERTAIN_CONTINUITY_SECONDS = 1.2;
// Stored-speaker score that vetoes a merge, and the lead over the runner-up it needs.
inline constexpr double STRONG_DIFFERENT_SPEAKER_THRESHOLD = VOICEPRINT_SIMILARITY_THRESHOLD;
inline constexpr double STRONG_DIFFERENT_SPEAKER_MARGIN = VOICEPRINT_MATCH_MARGIN;
// Longest turn that split_long_turns leaves whole.
inline constexpr double MAX_TRANSCRIPTION_TURN_SECONDS = 30.0;

// Computes a voiceprint of PCM (bytes, sample rate, sample width in bytes), or absent.
using VoiceprintExtractor =
    std::function<std::optional<core::Voiceprint>(std::span<const std::uint8_t>, int, int)>;

// A voiceprint counts as confident when there is one (present and not empty), it rests on at
// least CONFIDENT_VOICEPRINT_SECONDS of speech and on at least CONFIDENT_VOICEPRINT_WINDOWS
// windows.
bool is_confident_voiceprint(double speech_duration, const std::optional<core::Voiceprint>& vector,
                             std::int64_t window_count);

// The bytes of samples round(start * rate) to round(end * rate) (halves to even, 2 bytes a
// sample), cut short at the end of the buffer; empty when the end is not after the start or the
// start lies beyond the buffer.
core::PcmBytes slice_pcm(std::span<const std::uint8_t> pcm_bytes, int sample_rate, double start_seconds,
                         double end_seconds);
// The same samples as slice_pcm, read where they lie in the buffer instead of copied.
std::span<const std::uint8_t> pcm_slice_view(std::span<const std::uint8_t> pcm_bytes, int sample_rate,
                                             double start_seconds, double end_seconds);

// One turn covering left and then right, with `reason` as its merge reason. Two turns that
// reference one audio file stay a reference to the span of both; otherwise the PCM is left's
// followed by right's, with silence for any gap between them when both have PCM, so that its
// samples keep matching its times. The hand-made voiceprint is extracted from the speech of both (the gap left out), or
// combined from theirs when there is no PCM, or inherited; the clustering vectors are averaged by
// window count. Vectors of different lengths are never averaged: left's is kept.
core::SpeakerTurn combine_turns(const core::SpeakerTurn& left, const core::SpeakerTurn& right,
                                const std::string& reason,
                                const VoiceprintExtractor& voiceprint_extractor = extract_voiceprint);

// Every turn longer than max_seconds cut into max(2, ceil(duration / max_seconds)) equal parts
// with merge reason "long_turn_split": referenced turns in time, PCM turns in whole samples. No
// cutting when max_seconds is 0 or less.
std::vector<core::SpeakerTurn> split_long_turns(const std::vector<core::SpeakerTurn>& turns,
                                                double max_seconds = MAX_TRANSCRIPTION_TURN_SECONDS);

}  // namespace tindrel::speakers
