#pragma once

#include <vector>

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

// The cosine of two vectors in double precision. -1.0 when the lengths differ, when they are empty
// or when either norm is 0 or below: a hand-made vector never compares with a neural one.
double cosine_similarity(const std::vector<double>& left, const std::vector<double>& right);

}  // namespace tindrel::speakers
