#pragma once

// The settings of cutting remote audio into speaker turns, and the clustering of voiceprints
// into local speakers that both the turn analysis and the store's rebuild of a dialog's speakers
// use. The clustering must stay exactly as it is: the store re-derives stored dialogs with it.

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "speakers/speech_regions.h"

namespace tindrel::speakers {

// Length and step of the analysis windows slid over each speech region.
inline constexpr double SPEAKER_WINDOW_SECONDS = 1.5;
inline constexpr double SPEAKER_WINDOW_STEP_SECONDS = 0.5;
// Cosine a window needs to join an online cluster, and the same for a window whose vector is the
// hand-made fallback (also the re-clustering threshold when not every turn vector is neural).
inline constexpr double SPEAKER_CLUSTER_THRESHOLD = 0.72;
inline constexpr double LEGACY_SPEAKER_CLUSTER_THRESHOLD = 0.9;
// Re-clustering threshold for neural vectors; the store clusters with it too.
inline constexpr double SPEAKER_RECLUSTER_THRESHOLD = 0.28;
// Re-clustering threshold of turns with hand-made vectors, which are compared through their
// windows: two groups of turns are one voice when the windows of the one meet those of the other at
// this mean cosine (the neural threshold and 0.9 are for single vectors). A turn's averaged
// hand-made vector loses what tells voices apart: those of two clearly different voices meet at
// 0.93 and above, so at 0.9 a whole recording became one speaker. Their single windows meet at 0.85
// to 0.875 on average (a low male and a high female English voice 0.873), the two most apart
// groups of one voice's windows in a conversation at 0.90 and above.
inline constexpr double HAND_MADE_RECLUSTER_THRESHOLD = 0.885;
// Windows of a new cluster needed to cut a turn, and the span they must cover.
inline constexpr int SPEAKER_CHANGE_DEBOUNCE_WINDOWS = 2;
inline constexpr double SPEAKER_CHANGE_CONFIRM_SECONDS = 1.2;
// MIN_SPEAKER_TURN_SECONDS (speech_regions.h), the shortest window and the shortest stretch that
// yields a region vector, is shared with the speech-region search.
// WEAK_TURN_SECONDS (turn_utilities.h) is shared with the turn analysis.

// One cluster id per vector, in input order, numbered 1, 2, 3, ... by first appearance. A greedy
// pass opens a cluster for each vector whose best cosine with the running centroids is below the
// threshold; up to 3 rounds then merge clusters whose centroids reach the threshold, recompute
// the centroids from their members and move vectors that reach a better centroid. Vectors of
// different lengths never share a cluster (their cosine is -1.0).
std::vector<std::int64_t> iterative_cluster_vectors(const std::vector<core::Voiceprint>& vectors, double threshold);

// A running centroid after one more vector: (left * left_count + right) / (left_count + 1) over
// the common length, scaled to unit length and rounded to 6 decimal places; a result of norm 0
// comes back unscaled and unrounded.
core::Voiceprint average_vectors(const core::Voiceprint& left, std::int64_t left_count,
                                 const core::Voiceprint& right);

// The mean of each position (those of the first vector) over all vectors, scaled to unit length
// when its norm is above 0, not rounded; empty for no vectors. A shorter vector adds nothing at
// the positions it lacks.
core::Voiceprint normalized_centroid(const std::vector<core::Voiceprint>& vectors);

}  // namespace tindrel::speakers
