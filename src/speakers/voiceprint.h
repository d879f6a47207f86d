#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/records.h"

namespace tindrel::speakers {

// Tag and version under which the hand-made 64-value voiceprint is stored; the version is also the
// store's voiceprint schema version, so changing it makes the store forget every speaker once.
inline constexpr const char* EMBEDDING_MODEL = "local_mfcc_pitch";
inline constexpr const char* EMBEDDING_VERSION = "2";

// Tag and version of the neural 256-value voiceprint.
inline constexpr const char* WESPEAKER_EMBEDDING_MODEL = "wespeaker_voxceleb_resnet34_lm";
inline constexpr const char* WESPEAKER_EMBEDDING_VERSION = "1";

// Cosine a hand-made voiceprint needs to match a stored speaker, and the lead over the runner-up.
inline constexpr double VOICEPRINT_SIMILARITY_THRESHOLD = 0.965;
inline constexpr double VOICEPRINT_MATCH_MARGIN = 0.025;

// Least audio, and least active speech, in seconds that yields a hand-made voiceprint.
inline constexpr double MIN_ACTIVE_SPEECH_SECONDS = 0.8;

// The hand-made voiceprint of a stretch of little-endian signed 16-bit mono PCM: 64 values built
// from mel-cepstral statistics, spectral shape, band energy ratios and pitch, mean-free, of unit
// length and rounded to 6 decimal places. Absent (never an error) for audio that does not qualify:
// another sample width, too little audio or active speech, silence, a degenerate vector.
std::optional<core::Voiceprint> extract_voiceprint(std::span<const std::uint8_t> pcm, int sample_rate, int sample_width_bytes = 2);

// 16-bit PCM in pieces that follow one another, each read where it lies; every piece but the last
// holds whole samples.
using PcmPieces = std::vector<std::span<const std::uint8_t>>;

// The same voiceprint as of the pieces joined into one buffer, without joining them.
std::optional<core::Voiceprint> extract_voiceprint_of_pieces(const PcmPieces& pieces, int sample_rate);

// The cosine of two vectors in double precision. -1.0 when the lengths differ, when they are empty
// or when either norm is 0 or below: a hand-made vector never compares with a neural one.
double cosine_similarity(const std::vector<double>& left, const std::vector<double>& right);

}  // namespace tindrel::speakers
