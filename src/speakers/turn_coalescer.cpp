/*
 * Shortens a time-ordered list of turns in two passes. The first pass walks the input once and
 * either folds each turn into the last kept one or keeps it, with a special case for the opening
 * turn. The second pass joins kept neighbours that have come to share an identity. Identity is
 * tested first, and voice similarity and stored speaker scores are consulted for weak turns only.
 * Every merge goes through combine_turns, so later decisions see the merged turn's cluster, vector
 * and length.
 */
#include "speakers/turn_coalescer.h"

#include <utility>

#include "speakers/internal/turn_measures.h"
#include "speakers/voiceprint.h"

namespace tindrel::speakers {

namespace {

using internal::effective_turn_voiceprint;
using internal::turn_duration_seconds;

// Absent in three cases: the turn has no cluster, the cluster is not in the map, or it is mapped
// to no speaker.
std::optional<std::int64_t> assigned_speaker_id(const core::SpeakerTurn& turn,
                                                const ClusterAssignments& assignments) {
    if (!turn.local_cluster_id) return std::nullopt;
    const auto entry = assignments.find(*turn.local_cluster_id);
    return entry == assignments.end() ? std::nullopt : entry->second;
}

// A stored speaker decides when either turn has one; otherwise the local cluster does.
bool same_identity(const core::SpeakerTurn& left, const core::SpeakerTurn& right,
                   const ClusterAssignments& assignments) {
    const auto left_speaker = assigned_speaker_id(left, assignments);
    const auto right_speaker = assigned_speaker_id(right, assignments);
    // Different clusters can still be one speaker: with clusters 3 and 5 both assigned to speaker
    // 7, the turns match here.
    if (left_speaker && left_speaker == right_speaker) return true;
    if (left_speaker || right_speaker) return false;
    // The first test keeps two turns without a cluster from matching, since two empty optionals
    // compare equal.
    return left.local_cluster_id && left.local_cluster_id == right.local_cluster_id;
}

double turn_similarity(const core::SpeakerTurn& left, const core::SpeakerTurn& right) {
    const core::Voiceprint* left_vector = effective_turn_voiceprint(left);
    const core::Voiceprint* right_vector = effective_turn_voiceprint(right);
    // The lowest value a cosine can take, so a missing vector fails any continuity threshold above
    // -1.
    if (!left_vector || !right_vector) return -1.0;
    return cosine_similarity(*left_vector, *right_vector);
}

}  // namespace

// Holds references to coalesce's arguments, so it must not outlive that call.
struct SpeakerTurnCoalescer::Context {
    const ClusterAssignments& assignments;
    const SpeakerScoreProvider& scores;

    bool same_identity(const core::SpeakerTurn& left, const core::SpeakerTurn& right) const {
        return speakers::same_identity(left, right, assignments);
    }
};

SpeakerTurnCoalescer::SpeakerTurnCoalescer(VoiceprintExtractor voiceprint_extractor, double continuity_similarity,
                                           double weak_turn_seconds, double strong_match_threshold,
                                           double strong_match_margin)
    : voiceprint_extractor_(std::move(voiceprint_extractor)),
      continuity_similarity_(continuity_similarity),
      weak_turn_seconds_(weak_turn_seconds),
      strong_match_threshold_(strong_match_threshold),
      strong_match_margin_(strong_match_margin) {}

// One failed condition is enough: a long turn is still weak when its vector rests on too few
// windows or is not marked confident.
bool SpeakerTurnCoalescer::is_weak(const core::SpeakerTurn& turn) const {
    return turn_duration_seconds(turn) < weak_turn_seconds_ || !effective_turn_voiceprint(turn) ||
           turn.voiceprint_window_count < CONFIDENT_VOICEPRINT_WINDOWS || !turn.is_confident_voiceprint;
}

bool SpeakerTurnCoalescer::has_strong_different_db_match(const Context& context, const core::SpeakerTurn& turn,
                                                         const core::SpeakerTurn& neighbour) const {
    if (!context.scores) return false;
    const core::Voiceprint* vector = effective_turn_voiceprint(turn);
    if (!vector) return false;
    const std::vector<SpeakerScore> ranked = context.scores(*vector);
    if (ranked.empty()) return false;
    const SpeakerScore& best = ranked.front();
    // With a single stored speaker the margin is measured from -1: a score of 0.6 leads by 1.6, so
    // in practice the threshold alone decides.
    const double runner_up = ranked.size() > 1 ? ranked[1].score : -1.0;
    if (!best.is_stable) return false;
    // A neighbour without a stored speaker never equals the best match, so a strong match also
    // blocks joining an unidentified neighbour.
    if (best.speaker_id == assigned_speaker_id(neighbour, context.assignments)) return false;
    return best.score >= strong_match_threshold_ && best.score - runner_up >= strong_match_margin_;
}

bool SpeakerTurnCoalescer::continues(const core::SpeakerTurn& turn, const core::SpeakerTurn& neighbour) const {
    // There is nothing to compare, so length alone decides; the neighbour's voice plays no part.
    if (!effective_turn_voiceprint(turn)) return turn_duration_seconds(turn) <= MAX_UNCERTAIN_CONTINUITY_SECONDS;
    return turn_similarity(turn, neighbour) >= continuity_similarity_;
}

// The order of the tests matters. Shared identity wins even for strong turns, and every later rule
// applies to weak turns only.
bool SpeakerTurnCoalescer::should_attach_to_previous(const Context& context, const core::SpeakerTurn& previous,
                                                     const core::SpeakerTurn& current,
                                                     const core::SpeakerTurn* next) const {
    if (context.same_identity(previous, current)) return true;
    if (!is_weak(current)) return false;
    // A weak turn between two turns of one speaker may be a brief interjection, so it is absorbed
    // only without a vector. One with a vector stays separate here, however similar it sounds.
    if (next && context.same_identity(previous, *next)) return !effective_turn_voiceprint(current);
    if (has_strong_different_db_match(context, current, previous)) return false;
    return continues(current, previous);
}

// Does not test for weakness itself; the caller must have done so, or a strong turn could be
// merged by similarity.
bool SpeakerTurnCoalescer::should_attach_to_next(const Context& context, const core::SpeakerTurn& current,
                                                 const core::SpeakerTurn& next) const {
    if (context.same_identity(current, next)) return true;
    if (has_strong_different_db_match(context, current, next)) return false;
    return continues(current, next);
}

std::vector<core::SpeakerTurn> SpeakerTurnCoalescer::coalesce(const std::vector<core::SpeakerTurn>& turns,
                                                              const ClusterAssignments& cluster_assignments,
                                                              const SpeakerScoreProvider& speaker_profile_scores) const {
    if (turns.size() <= 1) return turns;
    const Context context{cluster_assignments, speaker_profile_scores};

    std::vector<core::SpeakerTurn> kept;
    std::size_t index = 0;
    // Only the first turn may join the one after it; later weak turns join the one before.
    const core::SpeakerTurn& first = turns[0];
    if (is_weak(first) && should_attach_to_next(context, first, turns[1])) {
        kept.push_back(combine_turns(first, turns[1], "prefix_weak_to_next", voiceprint_extractor_));
        // Both opening turns are used up by the merge, so the walk resumes at the third.
        index = 2;
    } else {
        kept.push_back(first);
        index = 1;
    }

    for (; index < turns.size(); ++index) {
        const core::SpeakerTurn& current = turns[index];
        const core::SpeakerTurn* next = index + 1 < turns.size() ? &turns[index + 1] : nullptr;
        // Refers to the merged result so far, not to the preceding input turn. The push_back below
        // may invalidate it, so nothing may use it after that.
        core::SpeakerTurn& previous = kept.back();
        if (!should_attach_to_previous(context, previous, current, next)) {
            kept.push_back(current);
            continue;
        }
        // These tests follow the order in should_attach_to_previous, so the recorded reason names
        // the rule that allowed the merge. Keep the two in step.
        const char* reason = "short_voiceprint_continuity";
        if (context.same_identity(previous, current)) {
            reason = "same_speaker";
        } else if (next && context.same_identity(previous, *next)) {
            reason = "weak_between_same_speaker";
        } else if (!effective_turn_voiceprint(current)) {
            reason = "missing_voiceprint_continuity";
        }
        previous = combine_turns(previous, current, reason, voiceprint_extractor_);
    }

    // A merge can hand a turn its neighbour's cluster, so kept neighbours may now be one speaker.
    std::vector<core::SpeakerTurn> merged;
    // For example, kept turns have cluster 1 and no cluster, and a weak turn of cluster 1 joins
    // the second by similarity. That turn takes over cluster 1 and now matches the one before it.
    for (core::SpeakerTurn& turn : kept) {
        if (!merged.empty() && context.same_identity(merged.back(), turn)) {
            merged.back() = combine_turns(merged.back(), turn, "adjacent_same_speaker", voiceprint_extractor_);
        } else {
            merged.push_back(std::move(turn));
        }
    }
    return merged;
}

}  // namespace tindrel::speakers
