/*
 * Builds speaker profiles from the stored voiceprints and uses them to recognise who is speaking.
 * A SpeakerTable snapshot maps ids to roots, so vectors and utterance counts of merged speakers
 * add up under one profile. The two voiceprint kinds are kept in separate indexes, each with its
 * own limits for a match. assign_speaker_locked may create a speaker, while scoring only reads.
 * Profiles are computed anew for each request and not cached, so edits made under the same lock
 * show at once.
 */
#include "store/internal/speaker_profiles.h"

#include "speakers/voiceprint.h"
#include "store/internal/json_text.h"
#include "store/internal/result_input.h"
#include "store/internal/text_rules.h"

namespace tindrel::store::internal {

// An id without an entry stands for itself, as in the directory's own lookup.
std::int64_t SpeakerTable::canonical_of(std::int64_t speaker_id) const {
    const auto found = canonical.find(speaker_id);
    return found == canonical.end() ? speaker_id : found->second;
}

SpeakerTable SpeakerProfiles::read_speaker_table_locked() {
    SpeakerTable table;
    const std::vector<SpeakerRow> rows = speakers_.read_speaker_rows_locked();
    table.canonical = SpeakerDirectory::canonical_speaker_ids_from_rows(rows);
    for (const auto& row : rows) table.display_names[row.id] = row.display_name;
    // Counts are summed by root, and so need `canonical` filled first: 3 utterances of speaker 2
    // and 4 of speaker 5, merged into 2, give 7 under 2.
    auto counts = db_.query(
        "SELECT speaker_id, COUNT(*) FROM utterances WHERE speaker_id IS NOT NULL GROUP BY speaker_id");
    while (counts.step())
        table.utterance_counts[table.canonical_of(counts.get_int64(0))] += counts.get_int64(1);
    return table;
}

speakers::ProfileIndex SpeakerProfiles::speaker_profile_index_locked(VoiceprintKind kind) {
    return speaker_profile_index_locked(read_speaker_table_locked(), kind);
}

// Works in two passes: first the vectors are gathered under their roots, then each root gets a
// profile with the centroid of all its vectors. Taking the table as an argument lets several
// indexes share one snapshot.
speakers::ProfileIndex SpeakerProfiles::speaker_profile_index_locked(const SpeakerTable& table,
                                                                     VoiceprintKind kind) {
    speakers::ProfileIndex index;
    auto voiceprints = db_.query(
        "SELECT speaker_id, vector_json FROM speaker_voiceprint "
        "WHERE embedding_model = ? AND embedding_version = ? ORDER BY id",
        kind.tag, kind.version);
    while (voiceprints.step()) {
        auto vector = parse_vector_json(voiceprints.get_text(1));
        // A stored text that does not parse costs the speaker this one vector, not the whole
        // index.
        if (!vector) continue;
        index.vectors[table.canonical_of(voiceprints.get_int64(0))].push_back(std::move(*vector));
    }
    for (const auto& [speaker_id, vectors] : index.vectors) {
        const auto name = table.display_names.find(speaker_id);
        // Without a speaker row there is no name to show, so the id gets no profile, though its
        // vectors remain in the index.
        if (name == table.display_names.end()) continue;
        core::SpeakerProfile profile;
        profile.speaker_id = speaker_id;
        profile.display_name = name->second;
        const auto count = table.utterance_counts.find(speaker_id);
        profile.utterance_count = count == table.utterance_counts.end() ? 0 : count->second;
        profile.voiceprint_count = static_cast<std::int64_t>(vectors.size());
        // `vectors` is never empty here, because an entry of the map only comes into being when a
        // vector is added to it.
        profile.centroid = speakers::centroid(vectors);
        profile.is_default_name = is_default_speaker_name(speaker_id, profile.display_name);
        index.profiles.emplace(speaker_id, std::move(profile));
    }
    return index;
}

ProfileIndexes SpeakerProfiles::both_profile_indexes_locked() {
    // Read once for both kinds, which saves a second pass over speakers and utterances.
    const SpeakerTable table = read_speaker_table_locked();
    return {speaker_profile_index_locked(table, HANDMADE_KIND),
            speaker_profile_index_locked(table, NEURAL_KIND)};
}

// Follows one link at most, which reaches the root because merge_locked keeps links one step deep.
// The LEFT JOIN keeps an utterance's own speaker id when that speaker has no row.
std::set<std::int64_t> SpeakerProfiles::dialog_canonical_speaker_ids_locked(std::int64_t dialog_id) {
    auto rows = db_.query(
        "SELECT DISTINCT COALESCE(s.canonical_speaker_id, u.speaker_id) FROM utterances u "
        "LEFT JOIN speaker s ON s.id = u.speaker_id "
        "WHERE u.dialog_id = ? AND u.source = 'remote' AND u.speaker_id IS NOT NULL",
        dialog_id);
    std::set<std::int64_t> speakers;
    while (rows.step()) speakers.insert(rows.get_int64(0));
    return speakers;
}

std::set<std::int64_t> SpeakerProfiles::dialog_canonical_speaker_ids_locked(
    const std::optional<std::int64_t>& dialog_id) {
    return dialog_id ? dialog_canonical_speaker_ids_locked(*dialog_id) : std::set<std::int64_t>{};
}

// Tries the sources of an answer in order: a speaker already assigned, a neural match, a hand-made
// match, and then a new speaker. An absent answer means that the result is not remote or has no
// vector to go by.
std::optional<std::int64_t> SpeakerProfiles::assign_speaker_locked(const core::TranscriptionResult& result,
                                                                   std::int64_t dialog_id) {
    // Tested before the source and the vectors, so a given assignment also holds for results that
    // are not remote. Resolving it keeps new utterances off speakers that have been merged into
    // another.
    if (result.assigned_speaker_id)
        return speakers_.resolve_canonical_speaker_id_locked(*result.assigned_speaker_id);
    const bool has_neural = has_values(result.clustering_voiceprint);
    const bool has_handmade = has_values(result.speaker_voiceprint);
    if (result.source != core::Source::remote || (!has_neural && !has_handmade)) return std::nullopt;
    const SpeakerTable table = read_speaker_table_locked();
    const std::set<std::int64_t> dialog_speakers = dialog_canonical_speaker_ids_locked(dialog_id);
    std::optional<std::int64_t> match;
    if (has_neural) {
        match = speakers::match_existing_speaker(
            speakers::rank_speakers(*result.clustering_voiceprint,
                                    speaker_profile_index_locked(table, NEURAL_KIND), dialog_speakers),
            speakers::NEURAL_KNOWN_SPEAKER_THRESHOLD, speakers::NEURAL_KNOWN_SPEAKER_MARGIN);
    }
    // The hand-made vector is consulted only when the neural one is absent or found no match. Its
    // index is built inside the branch, so the common case does not pay for it.
    if (!match && has_handmade) {
        match = speakers::match_existing_speaker(
            speakers::rank_speakers(*result.speaker_voiceprint,
                                    speaker_profile_index_locked(table, HANDMADE_KIND), dialog_speakers),
            speakers::VOICEPRINT_SIMILARITY_THRESHOLD, speakers::VOICEPRINT_MATCH_MARGIN);
    }
    if (match) return match;
    // Writes to the speaker table, so a caller that asks for an assignment must be inside its
    // write.
    return speakers_.create_speaker_locked();
}

// Returns one list per input vector in the same order. The dialog's speakers and both indexes are
// read once for the whole batch.
std::vector<std::vector<SpeakerScore>> SpeakerProfiles::score_voiceprints_locked(
    const std::vector<core::Voiceprint>& vectors, const std::optional<std::int64_t>& dialog_id) {
    const std::set<std::int64_t> dialog_speakers = dialog_canonical_speaker_ids_locked(dialog_id);
    const ProfileIndexes indexes = both_profile_indexes_locked();
    std::vector<std::vector<SpeakerScore>> results;
    results.reserve(vectors.size());
    for (const auto& vector : vectors) {
        std::vector<SpeakerScore> scores;
        // A vector with NaN or an infinity gives no usable similarity, so it gets an empty list.
        if (is_finite_vector(vector)) {
            auto ranked = speakers::rank_speakers(vector, indexes.handmade, dialog_speakers);
            // The caller does not say which kind a vector is. The neural profiles are tried only
            // when ranking against the hand-made ones gives nothing, so scores of the two kinds
            // never mix in one list.
            if (ranked.empty()) ranked = speakers::rank_speakers(vector, indexes.neural, dialog_speakers);
            scores.reserve(ranked.size());
            for (const auto& entry : ranked) {
                scores.push_back({entry.profile.speaker_id, entry.score, entry.profile.is_stable()});
            }
        }
        // Added even when empty, so that results[i] belongs to vectors[i].
        results.push_back(std::move(scores));
    }
    return results;
}

}  // namespace tindrel::store::internal
