#pragma once

// Merges weak speaker turns (short, without a voiceprint, or with one that cannot be trusted)
// into a neighbour, and neighbouring turns of one speaker into one, so that fewer and longer
// turns reach recognition. A merge is refused when the stored speakers' scores clearly name
// another speaker for the weak turn than the neighbour's.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "core/records.h"
#include "speakers/turn_utilities.h"

namespace tindrel::speakers {

// One stored speaker's score for a vector.
struct SpeakerScore {
    std::int64_t speaker_id = 0;
    double score = 0.0;
    bool is_stable = false;

    bool operator==(const SpeakerScore&) const = default;
};

// The scores of a vector against the stored speakers, best first; possibly none.
using SpeakerScoreProvider = std::function<std::vector<SpeakerScore>(const core::Voiceprint&)>;

// Local cluster id -> stored speaker id, or absent for a cluster that matched nobody.
using ClusterAssignments = std::map<std::int64_t, std::optional<std::int64_t>>;

class SpeakerTurnCoalescer {
public:
    explicit SpeakerTurnCoalescer(VoiceprintExtractor voiceprint_extractor = extract_voiceprint,
                                  double continuity_similarity = SHORT_CONTINUITY_SIMILARITY,
                                  double weak_turn_seconds = WEAK_TURN_SECONDS,
                                  double strong_match_threshold = STRONG_DIFFERENT_SPEAKER_THRESHOLD,
                                  double strong_match_margin = STRONG_DIFFERENT_SPEAKER_MARGIN);

    // The turns (in time order) with weak ones merged into a neighbour and neighbours of one
    // identity merged, in time order; lists of at most one turn come back as they are. Without a
    // score provider nothing vetoes a merge.
    std::vector<core::SpeakerTurn> coalesce(const std::vector<core::SpeakerTurn>& turns,
                                            const ClusterAssignments& cluster_assignments = {},
                                            const SpeakerScoreProvider& speaker_profile_scores = {}) const;

private:
    struct Context;

    bool is_weak(const core::SpeakerTurn& turn) const;
    bool has_strong_different_db_match(const Context& context, const core::SpeakerTurn& turn,
                                       const core::SpeakerTurn& neighbour) const;
    bool should_attach_to_previous(const Context& context, const core::SpeakerTurn& previous,
                                   const core::SpeakerTurn& current, const core::SpeakerTurn* next) const;
    bool should_attach_to_next(const Context& context, const core::SpeakerTurn& current,
                               const core::SpeakerTurn& next) const;
    // Whether a turn may join a neighbour by its voice alone: a turn without any vector when it
    // is short enough, one with a vector when the two are alike.
    bool continues(const core::SpeakerTurn& turn, const core::SpeakerTurn& neighbour) const;

    VoiceprintExtractor voiceprint_extractor_;
    double continuity_similarity_;
    double weak_turn_seconds_;
    double strong_match_threshold_;
    double strong_match_margin_;
};

}  // namespace tindrel::speakers
