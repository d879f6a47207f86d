/*
 * Scores a voiceprint against the stored vectors of known speakers, ranks the speakers and decides
 * whether the best one is a match. rank_speakers calls speaker_score for each profile and sorts
 * the results; the two match functions read only that order, so they must be given its output,
 * best first. They return a speaker id or nothing, and leave the profiles untouched. Separately,
 * duplicate_likeness compares two speakers with each other and demands agreement of both the
 * hand-made and the neural vectors.
 */
#include "speakers/speaker_matching.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speakers/internal/vector_math.h"
#include "speakers/voiceprint.h"

namespace tindrel::speakers {

namespace {

using internal::round_to_places;

// A score or cosine as it sorts: one that is not a number (vectors whose squares overflow) as the
// lowest value, so orders stay strict weak orderings; std::sort is undefined otherwise.
double sort_key(double value) {
    return std::isnan(value) ? -std::numeric_limits<double>::infinity() : value;
}

// True when no pair falls below the threshold, which includes the case of an empty list on either
// side: a speaker without subprofiles is not held back by this test.
bool all_pairs_at_least(const std::vector<core::Voiceprint>& left, const std::vector<core::Voiceprint>& right,
                        double threshold) {
    for (const auto& a : left) {
        for (const auto& b : right) {
            if (cosine_similarity(a, b) < threshold) return false;
        }
    }
    return true;
}

}  // namespace

// The mean of the vectors scaled to unit length, e.g. (1, 0) and (0, 1) average to (0.5, 0.5) and
// become (0.707107, 0.707107). The first vector sets the length and others of a different length
// are left out, so the count is at least 1 when it divides.
core::Voiceprint centroid(const std::vector<core::Voiceprint>& vectors) {
    if (vectors.empty()) return {};
    const std::size_t n = vectors.front().size();
    core::Voiceprint sums(n, 0.0);
    std::size_t count = 0;
    for (const auto& vector : vectors) {
        if (vector.size() != n) continue;
        for (std::size_t i = 0; i < n; ++i) sums[i] += vector[i];
        ++count;
    }
    double norm_sq = 0.0;
    for (double& value : sums) {
        value /= static_cast<double>(count);
        norm_sq += value * value;
    }
    const double norm = std::sqrt(norm_sq);
    // Vectors that cancel out have no direction to scale to, so the zero mean is returned as it
    // is.
    if (!(norm > 0.0)) return sums;
    for (double& value : sums) value = round_to_places(value / norm, 6);
    return sums;
}

// Blends the cosine to the speaker's centroid with the mean of the best single cosines, so a query
// close to a few stored vectors gains even when the average voice lies further off. Absent when no
// stored vector has the query's length.
std::optional<double> speaker_score(const core::Voiceprint& query,
                                    const std::vector<core::Voiceprint>& vectors) {
    std::vector<core::Voiceprint> same_length;
    for (const auto& vector : vectors) {
        if (vector.size() == query.size()) same_length.push_back(vector);
    }
    if (same_length.empty()) return std::nullopt;
    const double centroid_score = cosine_similarity(query, centroid(same_length));
    std::vector<double> cosines;
    cosines.reserve(same_length.size());
    for (const auto& vector : same_length) cosines.push_back(cosine_similarity(query, vector));
    std::sort(cosines.begin(), cosines.end(),
              [](double left, double right) { return sort_key(left) > sort_key(right); });
    // The number of best cosines grows with the profile: 1 for up to 5 vectors, 2 for 6 to 11, 3
    // from 12 on. It never exceeds the number of vectors, so the loop below stays in range.
    const std::size_t k = std::min<std::size_t>(3, same_length.size() / 6 + 1);
    double top = 0.0;
    for (std::size_t i = 0; i < k; ++i) top += cosines[i];
    top /= static_cast<double>(k);
    return CENTROID_SCORE_WEIGHT * centroid_score + BEST_VECTORS_SCORE_WEIGHT * top;
}

std::vector<RankedSpeaker> rank_speakers(const core::Voiceprint& query, const ProfileIndex& index,
                                         const std::set<std::int64_t>& dialog_speakers) {
    std::vector<RankedSpeaker> ranked;
    for (const auto& [speaker_id, vectors] : index.vectors) {
        const auto profile = index.profiles.find(speaker_id);
        // Vectors without a profile entry cannot be ranked, as the tier and the tie-breaks need
        // the profile.
        if (profile == index.profiles.end()) continue;
        const auto score = speaker_score(query, vectors);
        if (!score) continue;
        int tier = DEFAULT_NAMED_SPEAKER_TIER;
        // Taking part in the dialog is tested first, so it outweighs a default name.
        if (dialog_speakers.count(speaker_id) != 0) {
            tier = DIALOG_SPEAKER_TIER;
        } else if (!profile->second.is_default_name) {
            tier = NAMED_SPEAKER_TIER;
        }
        ranked.push_back({profile->second, *score, tier});
    }
    // Score decides first; tier, stability and id only settle exact ties. The id comes last to
    // make the order repeatable, and the scores are compared without a tolerance because
    // near-equality is not transitive and would break the ordering std::sort needs.
    std::sort(ranked.begin(), ranked.end(), [](const RankedSpeaker& left, const RankedSpeaker& right) {
        const double left_score = sort_key(left.score);
        const double right_score = sort_key(right.score);
        if (left_score != right_score) return left_score > right_score;
        if (left.tier != right.tier) return left.tier < right.tier;
        const bool left_stable = left.profile.is_stable();
        const bool right_stable = right.profile.is_stable();
        if (left_stable != right_stable) return left_stable;
        return left.profile.speaker_id < right.profile.speaker_id;
    });
    return ranked;
}

std::optional<std::int64_t> match_existing_speaker(const std::vector<RankedSpeaker>& ranked, double threshold,
                                                   double margin) {
    if (ranked.empty()) return std::nullopt;
    const RankedSpeaker& best = ranked.front();
    if (best.score < threshold) return std::nullopt;
    // With no competitor left, the margin is measured from -1, the lowest cosine, so a lone
    // candidate at 0.7 leads by 1.7.
    double second = -1.0;
    for (std::size_t i = 1; i < ranked.size(); ++i) {
        const RankedSpeaker& entry = ranked[i];
        // Weak default-named speakers outside the dialog are no competition.
        if (entry.profile.is_stable() || !entry.profile.is_default_name ||
            entry.tier == DIALOG_SPEAKER_TIER) {
            second = entry.score;
            break;
        }
    }
    // With a margin of 0.05, a best score of 0.80 is clear of 0.74 but not of 0.77.
    const bool clear_margin = best.score - second >= margin;
    // A stable speaker with a strong score is accepted even when the runner-up is close, whereas
    // an unstable one always needs the clear margin.
    const bool strong = best.profile.is_stable() && best.score >= STRONG_EXISTING_SPEAKER_THRESHOLD;
    if (best.profile.is_default_name && !best.profile.is_stable()) {
        return clear_margin ? std::optional<std::int64_t>(best.profile.speaker_id) : std::nullopt;
    }
    if (clear_margin || strong) return best.profile.speaker_id;
    return std::nullopt;
}

std::optional<std::int64_t> match_residual_voiceprint(const std::vector<RankedSpeaker>& ranked,
                                                      bool confident) {
    if (ranked.empty()) return std::nullopt;
    const RankedSpeaker& best = ranked.front();
    // Only the top entry is considered: a dialog speaker ranked second is not picked, even if its
    // own score would reach the threshold.
    const bool in_dialog = best.tier == DIALOG_SPEAKER_TIER;
    // Without confidence, only a dialog speaker can be matched.
    if (!confident) {
        if (in_dialog && best.score >= RESIDUAL_WEAK_THRESHOLD) return best.profile.speaker_id;
        return std::nullopt;
    }
    if (in_dialog && best.score >= RESIDUAL_CONFIDENT_THRESHOLD) return best.profile.speaker_id;
    // The lead is measured within the best entry's own tier, so a close score from another tier
    // does not block the match.
    double next_same_tier = -1.0;
    for (std::size_t i = 1; i < ranked.size(); ++i) {
        if (ranked[i].tier == best.tier) {
            next_same_tier = ranked[i].score;
            break;
        }
    }
    if (best.score >= STRONG_EXISTING_SPEAKER_THRESHOLD && best.profile.is_stable() &&
        best.score - next_same_tier >= VOICEPRINT_MATCH_MARGIN) {
        return best.profile.speaker_id;
    }
    return std::nullopt;
}

std::optional<DuplicateLikeness> duplicate_likeness(const SpeakerVoices& left, const SpeakerVoices& right) {
    const double handmade_cosine = cosine_similarity(left.handmade_centroid, right.handmade_centroid);
    // Written as a negated comparison so that a cosine that is not a number counts as unlike.
    if (!(handmade_cosine >= DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD)) return std::nullopt;
    const double neural_cosine = cosine_similarity(left.neural_centroid, right.neural_centroid);
    if (!(neural_cosine >= NEURAL_DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD)) return std::nullopt;
    // Centroids can agree while parts of the voices differ, so every cross pair of subprofiles
    // must agree as well: 3 against 2 means 6 cosines, and one low value is enough to refuse.
    if (!all_pairs_at_least(left.handmade_subprofiles, right.handmade_subprofiles,
                            DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD) ||
        !all_pairs_at_least(left.neural_subprofiles, right.neural_subprofiles,
                            NEURAL_DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD)) {
        return std::nullopt;
    }
    return DuplicateLikeness{handmade_cosine, neural_cosine};
}

}  // namespace tindrel::speakers
