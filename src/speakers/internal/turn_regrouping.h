#pragma once

// The last two passes of the turn analysis over all turns of one buffer: the turns' vectors are
// clustered again together, then neighbours of one cluster and short turns without a vector are
// joined.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/records.h"
#include "speakers/internal/turn_audio.h"
#include "speakers/internal/window_linkage.h"
#include "speakers/turn_utilities.h"

namespace tindrel::speakers::internal {

// A turn while the analysis runs: the record without its PCM, where its samples lie, the
// windows its clustering vector was made of, and the voice those windows were given when all
// hand-made windows of the recording were grouped together (relabel_hand_made_windows).
struct AnalysedTurn {
    core::SpeakerTurn turn;
    TurnAudio audio;
    WindowSum windows{};
    std::optional<std::int64_t> window_voice{};
    // Its windows were all left out of `windows` (their median pitch was a stray read): it is
    // grouped by its window voice alone, unless no other turn brings that voice a window.
    bool only_stray_windows = false;
};

// Gives every turn with a vector (the clustering one, else the hand-made one) a cluster id over
// all such turns. When every vector is a 256-value neural one, iterative_cluster_vectors finds the
// ids at `neural_threshold`. Otherwise the turns with 64-value hand-made vectors are clustered
// through their windows (cluster_by_window_linkage at HAND_MADE_RECLUSTER_THRESHOLD, groups apart
// in pitch never joined and groups that meet below CLOSE_LIKENESS told apart by their pitch,
// PitchApart::close_told_by_pitch; a turn without windows counts as one window of its vector, one
// whose windows were all stray pitch reads as none), turns of one
// window voice starting as one group, so that the voices read from all windows at once are only
// ever joined here, never split again; and the others by iterative_cluster_vectors
// at no less than LEGACY_SPEAKER_CLUSTER_THRESHOLD; the ids are numbered by first appearance over
// all. A turn without a vector keeps its id; with fewer than two vectors nothing changes.
std::vector<AnalysedTurn> recluster_turns(std::vector<AnalysedTurn> turns, double neural_threshold);

// One pass in time order, as repeated combine_turns would do it over the turns' audio in
// `buffer`: a turn of the same cluster as the last kept one joins it ("same_cluster"), and so does
// a turn without any vector shorter than WEAK_TURN_SECONDS ("missing_voiceprint_sticky").
std::vector<AnalysedTurn> merge_short_turns(std::vector<AnalysedTurn> turns,
                                            std::span<const std::uint8_t> buffer,
                                            const VoiceprintExtractor& voiceprint_extractor);

}  // namespace tindrel::speakers::internal
