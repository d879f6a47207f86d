// Speaker profiles, scoring of vectors against speakers, ranking and the match rules.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "speakers/voiceprint.h"
#include "store/constants.h"
#include "store/internal.h"
#include "store/json_text.h"

namespace tindrel::store {

namespace detail {

namespace {

// Rounded to 6 decimal places, halves to even, on the double's exact value (as a correctly
// rounded decimal conversion does).
double round_six_places(double value) {
    if (!std::isfinite(value)) return value;
    // The caller passes components already divided by their vector's norm, so their size is about
    // 1 at most and the text fits easily.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6f", value);
    return std::strtod(buffer, nullptr);
}

// A score or cosine as it sorts: one that is not a number (vectors whose squares overflow) as the
// lowest value, so orders stay strict weak orderings; std::sort is undefined otherwise.
double sort_key(double value) {
    return std::isnan(value) ? -std::numeric_limits<double>::infinity() : value;
}

}  // namespace

// The mean of the vectors, scaled to length 1 and rounded. For {1, 0} and {0, 1} the mean is {0.5,
// 0.5}, its norm about 0.707107, and the result {0.707107, 0.707107}. No vectors give an empty
// centroid.
core::Voiceprint centroid(const std::vector<core::Voiceprint>& vectors) {
    if (vectors.empty()) return {};
    const std::size_t n = vectors.front().size();
    core::Voiceprint sums(n, 0.0);
    std::size_t count = 0;
    for (const auto& vector : vectors) {
        // The first vector sets the length and others of a different length are left out. The
        // first always matches itself, so count is at least 1 and the division below is sound.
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
    // Written as a negation so that a norm that is not a number is caught along with zero. Such a
    // mean is returned unscaled and unrounded.
    if (!(norm > 0.0)) return sums;
    for (double& value : sums) value = round_six_places(value / norm);
    return sums;
}

// Each score blends the query's cosine to the speaker's centroid with the mean of its best few
// single cosines. The centroid is rebuilt here from vectors of the query's length, so it can
// differ from the one kept in the profile.
std::map<std::int64_t, double> speaker_scores_from_vectors(
    const core::Voiceprint& query,
    const std::map<std::int64_t, std::vector<core::Voiceprint>>& vectors_by_speaker) {
    std::map<std::int64_t, double> scores;
    for (const auto& [speaker_id, vectors] : vectors_by_speaker) {
        std::vector<core::Voiceprint> same_length;
        for (const auto& vector : vectors) {
            if (vector.size() == query.size()) same_length.push_back(vector);
        }
        // A speaker with no comparable vector is missing from the result, which differs from
        // having a score of 0.
        if (same_length.empty()) continue;
        const double centroid_score = speakers::cosine_similarity(query, centroid(same_length));
        std::vector<double> cosines;
        cosines.reserve(same_length.size());
        for (const auto& vector : same_length) cosines.push_back(speakers::cosine_similarity(query, vector));
        // High to low; a cosine that is not a number goes last (std::sort needs a strict weak order).
        std::sort(cosines.begin(), cosines.end(),
                  [](double left, double right) { return sort_key(left) > sort_key(right); });
        const long long m = static_cast<long long>(same_length.size());
        // The number of best cosines grows with the vectors: 1 for up to 5, 2 for 6 to 11, 3 from
        // 12 on. It never exceeds m, so the indexing below stays in range.
        const long long k = std::min<long long>(3, std::max<long long>(1, m / 6 + 1));
        double top = 0.0;
        for (long long i = 0; i < k; ++i) top += cosines[static_cast<std::size_t>(i)];
        top /= static_cast<double>(k);
        scores[speaker_id] = CENTROID_SCORE_WEIGHT * centroid_score + BEST_VECTORS_SCORE_WEIGHT * top;
    }
    return scores;
}

std::vector<TranscriptRepository::RankedSpeaker> rank_speaker_scores_from_index(
    const core::Voiceprint& query, const TranscriptRepository::ProfileIndex& index,
    const std::set<std::int64_t>& dialog_speakers) {
    std::vector<TranscriptRepository::RankedSpeaker> ranked;
    for (const auto& [speaker_id, score] : speaker_scores_from_vectors(query, index.vectors)) {
        const auto profile = index.profiles.find(speaker_id);
        // The index can hold vectors of a speaker that has no profile, because its name was not
        // found. Such a speaker is not ranked.
        if (profile == index.profiles.end()) continue;
        // Tier 0 is a speaker already in the dialog, 1 a speaker with a given name elsewhere, and
        // 2 a default-named one elsewhere.
        int tier = 2;
        if (dialog_speakers.count(speaker_id) != 0) {
            tier = 0;
        } else if (!profile->second.is_default_name) {
            tier = 1;
        }
        ranked.push_back({profile->second, score, tier});
    }
    // Score decides first; the tier matters only when scores are exactly equal, then stability,
    // then the lower id. The id makes the order the same on every run.
    std::sort(ranked.begin(), ranked.end(), [](const auto& left, const auto& right) {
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

// Picks the top-ranked speaker if it reaches the threshold and also either leads its nearest
// serious rival by the margin or is stable and scores very high. An empty result means no match,
// not an error.
std::optional<std::int64_t> match_existing_speaker(const core::Voiceprint& query, double threshold,
                                                   double margin, const TranscriptRepository::ProfileIndex& index,
                                                   const std::set<std::int64_t>& dialog_speakers) {
    const auto ranked = rank_speaker_scores_from_index(query, index, dialog_speakers);
    if (ranked.empty()) return std::nullopt;
    const TranscriptRepository::RankedSpeaker& best = ranked.front();
    // A score that is not a number passes this test but fails both the margin and the strong
    // comparison below, so it still yields no match.
    if (best.score < threshold) return std::nullopt;
    // With no rival that counts, the lead is measured from -1, the lowest cosine: a best score of
    // 0.80 then leads by 1.80.
    double second = -1.0;
    for (std::size_t i = 1; i < ranked.size(); ++i) {
        const TranscriptRepository::RankedSpeaker& entry = ranked[i];
        // Weak default-named speakers outside the dialog are no competition.
        if (entry.profile.is_stable() || !entry.profile.is_default_name || entry.tier == 0) {
            // The list runs from high to low, so the first rival that counts is also the strongest
            // one.
            second = entry.score;
            break;
        }
    }
    const bool clear_margin = best.score - second >= margin;
    // Say the best is 0.80, the rival 0.78 and the margin 0.05: the lead of 0.02 is too small, so
    // only a stable speaker whose 0.80 reaches the strong threshold is still matched.
    const bool strong = best.profile.is_stable() && best.score >= STRONG_EXISTING_SPEAKER_THRESHOLD;
    if (best.profile.is_default_name && !best.profile.is_stable()) {
        return clear_margin ? std::optional<std::int64_t>(best.profile.speaker_id) : std::nullopt;
    }
    if (clear_margin || strong) return best.profile.speaker_id;
    return std::nullopt;
}

}  // namespace detail

std::int64_t TranscriptRepository::SpeakerDirectory::canonical_of(std::int64_t speaker_id) const {
    const auto found = canonical.find(speaker_id);
    // A speaker without an entry stands for itself.
    return found == canonical.end() ? speaker_id : found->second;
}

// Reads all speaker rows once, so that callers can build several profile indexes from one
// directory instead of repeating these queries.
TranscriptRepository::SpeakerDirectory TranscriptRepository::_speaker_directory_locked() {
    SpeakerDirectory directory;
    const std::vector<SpeakerRow> rows = _read_speaker_rows_locked();
    directory.canonical = _canonical_speaker_ids_from_rows(rows);
    for (const auto& row : rows) directory.display_names[row.id] = row.display_name;
    auto counts = db().query(
        "SELECT speaker_id, COUNT(*) FROM utterances WHERE speaker_id IS NOT NULL GROUP BY speaker_id");
    while (counts.step()) {
        // Counts are summed under the canonical id. If speaker 7 maps to 3 and they have 4 and 2
        // utterances, speaker 3 gets 6 and 7 has no entry.
        directory.utterance_counts[directory.canonical_of(counts.get_int64(0))] += counts.get_int64(1);
    }
    return directory;
}

TranscriptRepository::ProfileIndex TranscriptRepository::_speaker_profile_index_locked(const char* tag,
                                                                                       const char* version) {
    return _speaker_profile_index_locked(_speaker_directory_locked(), tag, version);
}

TranscriptRepository::ProfileIndex TranscriptRepository::_speaker_profile_index_locked(
    const SpeakerDirectory& directory, const char* tag, const char* version) {
    ProfileIndex index;
    // Tag and version limit an index to one kind of vector, as vectors of different models cannot
    // be compared. The order by id also matters: centroid takes its length from the first vector.
    auto voiceprints = db().query(
        "SELECT speaker_id, vector_json FROM speaker_voiceprint WHERE embedding_model = ? AND "
        "embedding_version = ? "
        "ORDER BY id",
        tag, version);
    while (voiceprints.step()) {
        auto vector = parse_vector_json(voiceprints.get_text(1));
        // A stored vector that does not parse is skipped, so one bad row does not stop matching
        // for everyone else.
        if (!vector) continue;
        // Vectors of merged speakers gather under the canonical id, so they are scored together as
        // one speaker.
        index.vectors[directory.canonical_of(voiceprints.get_int64(0))].push_back(std::move(*vector));
    }
    for (const auto& [speaker_id, vectors] : index.vectors) {
        const auto name = directory.display_names.find(speaker_id);
        // Vectors whose speaker has no name entry stay in the index without a profile, and ranking
        // passes over them.
        if (name == directory.display_names.end()) continue;
        core::SpeakerProfile profile;
        profile.speaker_id = speaker_id;
        profile.display_name = name->second;
        const auto count = directory.utterance_counts.find(speaker_id);
        profile.utterance_count = count == directory.utterance_counts.end() ? 0 : count->second;
        profile.voiceprint_count = static_cast<std::int64_t>(vectors.size());
        profile.centroid = detail::centroid(vectors);
        profile.is_default_name = detail::is_default_speaker_name(speaker_id, profile.display_name);
        index.profiles.emplace(speaker_id, std::move(profile));
    }
    return index;
}

std::set<std::int64_t> TranscriptRepository::_dialog_canonical_speaker_ids_locked(std::int64_t dialog_id) {
    // The join replaces each speaker by its canonical one where that is set and keeps the
    // utterance's own id otherwise, even if the speaker row is gone. These ids must be canonical
    // because ranking compares them with the index's canonical keys.
    auto rows = db().query(
        "SELECT DISTINCT COALESCE(s.canonical_speaker_id, u.speaker_id) FROM utterances u "
        "LEFT JOIN speaker s ON s.id = u.speaker_id "
        "WHERE u.dialog_id = ? AND u.source = 'remote' AND u.speaker_id IS NOT NULL",
        dialog_id);
    std::set<std::int64_t> speakers;
    while (rows.step()) speakers.insert(rows.get_int64(0));
    return speakers;
}

std::optional<std::int64_t> TranscriptRepository::_assign_speaker_locked(
    const core::TranscriptionResult& result, std::int64_t dialog_id) {
    // An assigned speaker wins over any voiceprint; no matching is done and only its canonical id
    // is looked up.
    if (result.assigned_speaker_id) return _resolve_canonical_speaker_id_locked(*result.assigned_speaker_id);
    const bool has_neural = detail::has_values(result.clustering_voiceprint);
    const bool has_handmade = detail::has_values(result.speaker_voiceprint);
    // Only a remote result with at least one voiceprint goes on to matching. From here on the
    // result ends with a speaker: a matched one or a new one.
    if (result.source != core::Source::remote || (!has_neural && !has_handmade)) return std::nullopt;
    const SpeakerDirectory directory = _speaker_directory_locked();
    const std::set<std::int64_t> dialog_speakers = _dialog_canonical_speaker_ids_locked(dialog_id);
    std::optional<std::int64_t> match;
    // The neural vector is tried first, with its own threshold and margin. The two kinds are
    // scored against separate indexes and their scores are never mixed.
    if (has_neural) {
        match = detail::match_existing_speaker(
            *result.clustering_voiceprint, NEURAL_KNOWN_SPEAKER_THRESHOLD, NEURAL_KNOWN_SPEAKER_MARGIN,
            _speaker_profile_index_locked(directory, speakers::WESPEAKER_EMBEDDING_MODEL,
                                          speakers::WESPEAKER_EMBEDDING_VERSION),
            dialog_speakers);
    }
    // The handmade vector is a fallback, used when the neural one is absent or found no clear
    // match.
    if (!match && has_handmade) {
        match = detail::match_existing_speaker(
            *result.speaker_voiceprint, speakers::VOICEPRINT_SIMILARITY_THRESHOLD,
            speakers::VOICEPRINT_MATCH_MARGIN,
            _speaker_profile_index_locked(directory, speakers::EMBEDDING_MODEL, speakers::EMBEDDING_VERSION),
            dialog_speakers);
    }
    if (match) return match;
    // Reached only when neither kind matched, so an ambiguous voice gets a new speaker rather than
    // a doubtful old one.
    return _create_speaker_locked();
}

std::vector<std::vector<SpeakerScore>> TranscriptRepository::score_voiceprints_against_speakers(
    const std::vector<core::Voiceprint>& vectors, std::optional<std::int64_t> dialog_id) {
    if (vectors.empty()) return {};
    // Held across all the reads, so the directory and both indexes describe the same state of the
    // store.
    auto lock = take_lock();
    // Without a dialog the set is empty, so no speaker gets tier 0.
    const std::set<std::int64_t> dialog_speakers =
        dialog_id ? _dialog_canonical_speaker_ids_locked(*dialog_id) : std::set<std::int64_t>{};
    const SpeakerDirectory directory = _speaker_directory_locked();
    const ProfileIndex handmade =
        _speaker_profile_index_locked(directory, speakers::EMBEDDING_MODEL, speakers::EMBEDDING_VERSION);
    const ProfileIndex neural = _speaker_profile_index_locked(directory, speakers::WESPEAKER_EMBEDDING_MODEL,
                                                              speakers::WESPEAKER_EMBEDDING_VERSION);
    std::vector<std::vector<SpeakerScore>> results;
    results.reserve(vectors.size());
    for (const auto& vector : vectors) {
        auto ranked = detail::rank_speaker_scores_from_index(vector, handmade, dialog_speakers);
        // The kind of a vector is not given, so its length decides: speakers without vectors of
        // that length drop out of the scores. The neural index is used only when the handmade one
        // has nobody to compare with.
        if (ranked.empty()) ranked = detail::rank_speaker_scores_from_index(vector, neural, dialog_speakers);
        std::vector<SpeakerScore> scores;
        scores.reserve(ranked.size());
        for (const auto& entry : ranked) {
            scores.push_back({entry.profile.speaker_id, entry.score, entry.profile.is_stable()});
        }
        // Added even when nobody could be scored, so results[i] always answers vectors[i].
        results.push_back(std::move(scores));
    }
    return results;
}

}  // namespace tindrel::store
