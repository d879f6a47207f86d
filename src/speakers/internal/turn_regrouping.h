#pragma once

// The last two passes of the turn analysis over all turns of one buffer: the turns' vectors are
// clustered again together, then neighbours of one cluster and short turns without a vector are
// joined.

#include <vector>

#include "core/records.h"
#include "speakers/turn_utilities.h"

namespace tindrel::speakers::internal {

// Gives every turn with a vector (the clustering one, else the hand-made one) the id that
// iterative_cluster_vectors finds for it over all such turns: at `neural_threshold` when every
// vector is a 256-value neural one, else at no less than the hand-made threshold. A turn without a
// vector keeps its id; with fewer than two vectors nothing changes.
std::vector<core::SpeakerTurn> recluster_turns(std::vector<core::SpeakerTurn> turns, double neural_threshold);

// One pass in time order: a turn of the same cluster as the last kept one joins it
// ("same_cluster"), and so does a turn without any vector shorter than WEAK_TURN_SECONDS
// ("missing_voiceprint_sticky").
std::vector<core::SpeakerTurn> merge_short_turns(std::vector<core::SpeakerTurn> turns,
                                                 const VoiceprintExtractor& voiceprint_extractor);

}  // namespace tindrel::speakers::internal
