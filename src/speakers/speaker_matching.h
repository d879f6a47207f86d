#pragma once

// The arithmetic of telling stored speakers apart: centroids, the score of a query vector against
// one speaker's vectors, the ranking of speakers with its fixed tie-breaks, the match rules the
// transcript store applies to single results, cluster centroids and speakerless speech, and the
// likeness of two speakers that may be one person. Pure functions over vectors and scores; the
// store reads the vectors and writes the outcome.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/records.h"

namespace tindrel::speakers {

// A stable speaker whose score reaches this matches even without a clear lead.
inline constexpr double STRONG_EXISTING_SPEAKER_THRESHOLD = 0.992;
// Threshold and margin of a neural vector (a single result's or a cluster's centroid).
inline constexpr double NEURAL_KNOWN_SPEAKER_THRESHOLD = 0.74;
inline constexpr double NEURAL_KNOWN_SPEAKER_MARGIN = 0.06;
// Threshold and margin of a cluster's hand-made centroid.
inline constexpr double MEDIA_KNOWN_SPEAKER_THRESHOLD = 0.92;
inline constexpr double MEDIA_KNOWN_SPEAKER_MARGIN = 0.02;
// Cosines two default-named speakers need in each kind to count as one person.
inline constexpr double DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD = 0.99;
inline constexpr double NEURAL_DUPLICATE_SPEAKER_SIMILARITY_THRESHOLD = 0.88;
// Scores a speakerless utterance's hand-made vector needs against a speaker of its own dialog:
// with a confident vector, and with one that is not.
inline constexpr double RESIDUAL_CONFIDENT_THRESHOLD = 0.965;
inline constexpr double RESIDUAL_WEAK_THRESHOLD = 0.985;
// A score is this share of the centroid cosine plus this share of the mean best cosines.
inline constexpr double CENTROID_SCORE_WEIGHT = 0.1;
inline constexpr double BEST_VECTORS_SCORE_WEIGHT = 0.9;

// Ranking tiers: the speaker already speaks in the dialog asked about, carries a name of the
// user's, or is default-named.
inline constexpr int DIALOG_SPEAKER_TIER = 0;
inline constexpr int NAMED_SPEAKER_TIER = 1;
inline constexpr int DEFAULT_NAMED_SPEAKER_TIER = 2;

// The centroid of a speaker's vectors: the mean of each position over the vectors as long as the
// first one (others are ignored), scaled to unit length and rounded to 6 decimal places, halves
// to even. A zero mean comes back unscaled and unrounded; no vectors give an empty vector.
core::Voiceprint centroid(const std::vector<core::Voiceprint>& vectors);

// The score of a query against one speaker's vectors: the weighted sum of the cosine with the
// centroid and the mean of the best k cosines (k = 1 for up to 5 vectors, 2 for up to 11, else
// 3). Only vectors of the query's length count; absent when there is none.
std::optional<double> speaker_score(const core::Voiceprint& query,
                                    const std::vector<core::Voiceprint>& vectors);

// The stored speakers of one vector kind, by canonical speaker id: their profiles and every
// vector of the kind that belongs to them.
struct ProfileIndex {
    std::map<std::int64_t, core::SpeakerProfile> profiles;
    std::map<std::int64_t, std::vector<core::Voiceprint>> vectors;
};

struct RankedSpeaker {
    core::SpeakerProfile profile;
    double score = 0.0;
    int tier = DEFAULT_NAMED_SPEAKER_TIER;
};

// Every speaker of the index that has a profile and a score, by score (one that is not a number
// last), then tier, then stable before not stable, then id.
std::vector<RankedSpeaker> rank_speakers(const core::Voiceprint& query, const ProfileIndex& index,
                                         const std::set<std::int64_t>& dialog_speakers);

// The known speaker a ranking names under a threshold and margin: the best entry, when it reaches
// the threshold and either leads the next competitor (stable, named or in the dialog; weak
// default-named speakers elsewhere do not count) by the margin, or, unless it is a weak
// default-named speaker itself, is stable and scores at least STRONG_EXISTING_SPEAKER_THRESHOLD.
std::optional<std::int64_t> match_existing_speaker(const std::vector<RankedSpeaker>& ranked, double threshold,
                                                   double margin);

// The speaker a speakerless utterance's hand-made vector is given. Confident: the best speaker
// when it speaks in the dialog and reaches RESIDUAL_CONFIDENT_THRESHOLD, or when it is stable,
// scores at least STRONG_EXISTING_SPEAKER_THRESHOLD and leads the next entry of its own tier by
// VOICEPRINT_MATCH_MARGIN. Not confident: only a dialog speaker reaching RESIDUAL_WEAK_THRESHOLD.
std::optional<std::int64_t> match_residual_voiceprint(const std::vector<RankedSpeaker>& ranked,
                                                      bool confident);

// What the duplicate check compares of one speaker group: the centroids of all its vectors per
// kind, and the centroid of each of its members' vectors per kind (sub-profiles).
struct SpeakerVoices {
    core::Voiceprint handmade_centroid;
    core::Voiceprint neural_centroid;
    std::vector<core::Voiceprint> handmade_subprofiles;
    std::vector<core::Voiceprint> neural_subprofiles;
};

struct DuplicateLikeness {
    double handmade_cosine = 0.0;
    double neural_cosine = 0.0;
};

// The centroid cosines of two groups when they are one person by their voices: both centroid
// cosines and every cross pair of sub-profiles reach the duplicate thresholds of their kind.
std::optional<DuplicateLikeness> duplicate_likeness(const SpeakerVoices& left, const SpeakerVoices& right);

}  // namespace tindrel::speakers
