#pragma once

// The last two passes of the turn analysis over all turns of one buffer: the turns' vectors are
// clustered again together, then neighbours of one cluster and short turns without a vector are
// joined.

#include <span>
#include <vector>

#include "core/records.h"
#include "speakers/internal/turn_audio.h"
#include "speakers/turn_utilities.h"

namespace tindrel::speakers::internal {

// A turn while the analysis runs: the record without its PCM, and where its samples lie.
struct AnalysedTurn {
    core::SpeakerTurn turn;
    TurnAudio audio;
};

// Gives every turn with a vector (the clustering one, else the hand-made one) the id that
// iterative_cluster_vectors finds for it over all such turns: at `neural_threshold` when every
// vector is a 256-value neural one, else at no less than the hand-made threshold. A turn without a
// vector keeps its id; with fewer than two vectors nothing changes.
std::vector<AnalysedTurn> recluster_turns(std::vector<AnalysedTurn> turns, double neural_threshold);

// One pass in time order, as repeated combine_turns would do it over the turns' audio in
// `buffer`: a turn of the same cluster as the last kept one joins it ("same_cluster"), and so does
// a turn without any vector shorter than WEAK_TURN_SECONDS ("missing_voiceprint_sticky").
std::vector<AnalysedTurn> merge_short_turns(std::vector<AnalysedTurn> turns,
                                            std::span<const std::uint8_t> buffer,
                                            const VoiceprintExtractor& voiceprint_extractor);

}  // namespace tindrel::speakers::internal
