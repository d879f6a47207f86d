/*
 * Attributes speakerless remote utterances to speakers, then merges default-named speaker groups
 * that sound alike. run_result_repairs_locked drives the three passes; each reads its input from
 * the database and writes back, so a later pass sees what an earlier one stored. The two utterance
 * passes share the time-ordered list from dialog_remote_context_locked, a snapshot that
 * assignments made during the same pass do not alter. The merge pass is not limited to one dialog:
 * it keeps an in-memory map of speaker groups in step with the speaker table and joins one pair
 * per round.
 */
#include "store/internal/speaker_repairs.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "speakers/speaker_matching.h"
#include "store/internal/constants.h"
#include "store/internal/json_text.h"
#include "store/internal/text_rules.h"

namespace tindrel::store::internal {

namespace {

// One default-named group as a merge round sees it, summed over its member rows. Built anew each
// round, because a merge changes the members and thereby the centroids.
struct Candidate {
    std::int64_t root = 0;
    // Holds a centroid over the whole group for each vector kind, plus one subprofile for each
    // member row that has vectors of that kind.
    speakers::SpeakerVoices voices;
    std::int64_t utterances = 0;
    std::size_t handmade_vectors = 0;
};

// Two similar candidates, the lower root on the left. The pointers reach into the round's
// candidate vector, which must not grow or be reordered once pairs exist.
struct CandidatePair {
    const Candidate* left = nullptr;
    const Candidate* right = nullptr;
    speakers::DuplicateLikeness likeness;
};

// The speaker the speech around an utterance belongs to: every speaker's overlap with the
// utterance widened on both sides, the largest (the first to appear on a tie) when it dominates.
std::optional<std::int64_t> contextual_speaker_for_unknown(
    const SpeakerRepairs::ContextUtterance& utterance,
    const std::vector<SpeakerRepairs::ContextUtterance>& context) {
    // Were the window 5 seconds, an utterance from 10 to 12 would look at speech between 5 and 17,
    // and a neighbour from 15 to 20 would add 2 seconds to its speaker's weight.
    const double start = utterance.started_at - RESIDUAL_CONTEXT_WINDOW_SECONDS;
    const double end = utterance.ended_at + RESIDUAL_CONTEXT_WINDOW_SECONDS;
    std::vector<std::int64_t> order;  // speakers in order of their first overlapping utterance
    std::map<std::int64_t, double> weights;
    for (const auto& other : context) {
        // This also leaves out the utterance being judged, since the caller passes one without a
        // speaker.
        if (!other.speaker_id) continue;
        const double overlap = std::min(end, other.ended_at) - std::max(start, other.started_at);
        // Speech that merely touches the window adds nothing, so each stored weight is above zero
        // and the division below cannot meet a zero total.
        if (overlap <= 0.0) continue;
        if (weights.find(*other.speaker_id) == weights.end()) order.push_back(*other.speaker_id);
        weights[*other.speaker_id] += overlap;
    }
    if (weights.empty()) return std::nullopt;
    std::int64_t winner = order.front();
    double total = 0.0;
    for (const std::int64_t speaker : order) {
        total += weights[speaker];
        // Strictly greater, so a tie keeps the earlier entry of order; iterating the map instead
        // would favour the lower id.
        if (weights[speaker] > weights[winner]) winner = speaker;
    }
    // With weights of 6 and 2 seconds the winner's share is 0.75, which must reach the dominance
    // constant; an equal share is enough. A speaker without rivals needs no share test.
    if (weights.size() > 1 && weights[winner] / total < RESIDUAL_CONTEXT_DOMINANCE) return std::nullopt;
    return winner;
}

}  // namespace

// Works in rounds: build candidates, rank the similar pairs, merge the best one that no recording
// forbids, and start again, since the merged group has new centroids that may match differently.
// Each merge removes one group, so the loop ends.
int SpeakerRepairs::repair_speaker_duplicates_locked() {
    const std::vector<SpeakerRow> rows = speakers_.read_speaker_rows_locked();
    const auto canonical = SpeakerDirectory::canonical_speaker_ids_from_rows(rows);
    // The pointers refer to elements of rows, which therefore has to stay unchanged while
    // has_default_name is in use.
    std::map<std::int64_t, const SpeakerRow*> by_id;
    for (const auto& row : rows) by_id[row.id] = &row;
    std::map<std::int64_t, std::vector<std::int64_t>> components;
    for (const auto& row : rows) components[canonical.at(row.id)].push_back(row.id);
    const auto has_default_name = [&](std::int64_t root) {
        const auto row = by_id.find(root);
        return row != by_id.end() && is_default_speaker_name(root, row->second->display_name);
    };
    // Only groups whose root keeps its default name are merged, and merging never adds one, so
    // with fewer than two of them there is no work and the voiceprints need not be read.
    const auto default_named =
        std::count_if(components.begin(), components.end(),
                      [&](const auto& component) { return has_default_name(component.first); });
    if (default_named < 2) return 0;

    // Counts, vectors and subprofiles are keyed by speaker row, not by root. A merge only
    // re-points rows of the speaker table, so these maps stay valid through the rounds and are
    // filled once.
    std::unordered_map<std::int64_t, std::int64_t> utterance_counts;
    auto counts = db_.query(
        "SELECT speaker_id, COUNT(*) FROM utterances WHERE speaker_id IS NOT NULL GROUP BY speaker_id");
    while (counts.step()) utterance_counts[counts.get_int64(0)] = counts.get_int64(1);

    std::unordered_map<std::int64_t, std::vector<core::Voiceprint>> handmade_by_row;
    std::unordered_map<std::int64_t, std::vector<core::Voiceprint>> neural_by_row;
    auto voiceprints = db_.query(
        "SELECT speaker_id, embedding_model, vector_json FROM speaker_voiceprint "
        "WHERE (embedding_model = ? AND embedding_version = ?) OR (embedding_model = ? AND embedding_version "
        "= ?) "
        "ORDER BY id",
        HANDMADE_KIND.tag, HANDMADE_KIND.version, NEURAL_KIND.tag, NEURAL_KIND.version);
    while (voiceprints.step()) {
        auto vector = parse_vector_json(voiceprints.get_text(2));
        // A vector that does not parse counts neither towards a centroid nor towards the vector
        // count that can decide which root survives.
        if (!vector) continue;
        const bool handmade = voiceprints.get_text(1) == HANDMADE_KIND.tag;
        (handmade ? handmade_by_row : neural_by_row)[voiceprints.get_int64(0)].push_back(std::move(*vector));
    }
    std::unordered_map<std::int64_t, core::Voiceprint> handmade_subprofile;
    std::unordered_map<std::int64_t, core::Voiceprint> neural_subprofile;
    // Only rows with at least one parsed vector have an entry here, so no centroid is taken of an
    // empty list.
    for (const auto& [id, vectors] : handmade_by_row) handmade_subprofile[id] = speakers::centroid(vectors);
    for (const auto& [id, vectors] : neural_by_row) neural_subprofile[id] = speakers::centroid(vectors);

    std::optional<std::vector<RecordingClusterSpeaker>> community_clusters;
    int merges = 0;
    while (true) {
        std::vector<Candidate> candidates;
        for (const auto& [root, members] : components) {
            if (!has_default_name(root)) continue;
            Candidate candidate;
            candidate.root = root;
            std::vector<core::Voiceprint> handmade;
            std::vector<core::Voiceprint> neural;
            for (const std::int64_t member : members) {
                if (const auto found = handmade_by_row.find(member); found != handmade_by_row.end()) {
                    handmade.insert(handmade.end(), found->second.begin(), found->second.end());
                    candidate.voices.handmade_subprofiles.push_back(handmade_subprofile[member]);
                }
                if (const auto found = neural_by_row.find(member); found != neural_by_row.end()) {
                    neural.insert(neural.end(), found->second.begin(), found->second.end());
                    candidate.voices.neural_subprofiles.push_back(neural_subprofile[member]);
                }
                if (const auto found = utterance_counts.find(member); found != utterance_counts.end()) {
                    candidate.utterances += found->second;
                }
            }
            // Likeness is judged on both vector kinds, so a group lacking either one cannot take
            // part in this round. It may still qualify later as part of no other group, because
            // only candidates are merged.
            if (handmade.empty() || neural.empty()) continue;
            // Computed from the group's individual vectors, not from its subprofiles, so a row's
            // number of vectors is not lost.
            candidate.voices.handmade_centroid = speakers::centroid(handmade);
            candidate.voices.neural_centroid = speakers::centroid(neural);
            candidate.handmade_vectors = handmade.size();
            candidates.push_back(std::move(candidate));
        }

        std::vector<CandidatePair> pairs;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            for (std::size_t j = i + 1; j < candidates.size(); ++j) {
                // Components are visited in ascending root order: the lower root is on the left.
                const auto likeness =
                    speakers::duplicate_likeness(candidates[i].voices, candidates[j].voices);
                if (likeness) pairs.push_back({&candidates[i], &candidates[j], *likeness});
            }
        }
        // The hand-made cosine decides first: a pair with 0.95 and 0.80 comes before one with 0.93
        // and 0.99. The neural cosine and then the roots settle ties, which makes the merge order
        // independent of how the sort treats equal elements.
        std::sort(pairs.begin(), pairs.end(), [](const CandidatePair& a, const CandidatePair& b) {
            if (a.likeness.handmade_cosine != b.likeness.handmade_cosine)
                return a.likeness.handmade_cosine > b.likeness.handmade_cosine;
            if (a.likeness.neural_cosine != b.likeness.neural_cosine)
                return a.likeness.neural_cosine > b.likeness.neural_cosine;
            if (a.left->root != b.left->root) return a.left->root < b.left->root;
            return a.right->root < b.right->root;
        });
        const CandidatePair* chosen = nullptr;
        // The repair never writes recording clusters, so they are read once, when first needed.
        if (!pairs.empty() && !community_clusters) community_clusters = community_cluster_speakers_locked();
        // A pair that is held apart only gives way to the next best one; it does not end the
        // round.
        for (const auto& pair : pairs) {
            if (!community_recording_separates_speakers_locked(*community_clusters, pair.left->root,
                                                               pair.right->root)) {
                chosen = &pair;
                break;
            }
        }
        // Reached when no pair is similar or when recordings separate each similar pair.
        if (chosen == nullptr) break;

        const Candidate* target = chosen->left;
        const Candidate* source = chosen->right;
        // Picks the root that survives: more utterances, then more hand-made vectors, then the
        // lower id. If root 3 has 4 utterances and root 8 has 9, the pointers are swapped and 3 is
        // merged into 8.
        const auto outranks = [](const Candidate& a, const Candidate& b) {
            if (a.utterances != b.utterances) return a.utterances > b.utterances;
            if (a.handmade_vectors != b.handmade_vectors) return a.handmade_vectors > b.handmade_vectors;
            return a.root < b.root;
        };
        if (!outranks(*target, *source)) std::swap(target, source);
        const std::int64_t target_root = target->root;
        const std::int64_t source_root = source->root;
        const double merged_at = now();
        // The source root becomes a child of the target, provided it is still a root.
        db_.run(
            "UPDATE speaker SET canonical_speaker_id = ?, updated_at = ? WHERE id = ? AND "
            "canonical_speaker_id IS NULL",
            target_root, merged_at, source_root);
        // Former children of the source are pointed straight at the target. Without this they
        // would be two links away, and the single join in dialog_remote_context_locked would
        // resolve them to the merged source.
        db_.run("UPDATE speaker SET canonical_speaker_id = ?, updated_at = ? WHERE canonical_speaker_id = ?",
                target_root, merged_at, source_root);
        // Mirrors the two updates in memory. The source's members are copied out before its entry
        // is erased, and the next round counts them under the target.
        auto& target_members = components[target_root];
        const auto moved = components[source_root];
        target_members.insert(target_members.end(), moved.begin(), moved.end());
        components.erase(source_root);
        ++merges;
    }
    return merges;
}

// Returns speaker ids as stored, without resolving them. That lets the caller keep one list across
// merges, as the roots are looked up at each check.
std::vector<SpeakerRepairs::RecordingClusterSpeaker> SpeakerRepairs::community_cluster_speakers_locked() {
    auto rows = db_.query(
        "SELECT rs.recording_id, rs.local_cluster_id, rs.speaker_id FROM recording_speaker rs "
        "JOIN media_recording m ON m.id = rs.recording_id "
        "WHERE m.diarization_backend = ? AND rs.speaker_id IS NOT NULL "
        "ORDER BY rs.recording_id, rs.local_cluster_id",
        COMMUNITY_DIARIZATION_BACKEND);
    std::vector<RecordingClusterSpeaker> clusters;
    while (rows.step()) clusters.push_back({rows.get_int64(0), rows.get_int64(1), rows.get_int64(2)});
    return clusters;
}

// Two speakers are separate if some recording gives them different clusters. If recording 7 has
// cluster 0 for one and cluster 1 for the other, the answer is true; if they share only cluster 0,
// or appear only in different recordings, it is false.
bool SpeakerRepairs::community_recording_separates_speakers_locked(
    const std::vector<RecordingClusterSpeaker>& clusters, std::int64_t first_speaker_id,
    std::int64_t second_speaker_id) {
    const std::int64_t first = speakers_.resolve_canonical_speaker_id_locked(first_speaker_id);
    const std::int64_t second = speakers_.resolve_canonical_speaker_id_locked(second_speaker_id);
    // Ids that already resolve to one root cannot be held apart, even if that root owns several
    // clusters of a recording.
    if (first == second) return false;
    std::map<std::int64_t, std::pair<std::set<std::int64_t>, std::set<std::int64_t>>> sides;
    for (const auto& [recording, cluster, speaker] : clusters) {
        const std::int64_t resolved = speakers_.resolve_canonical_speaker_id_locked(speaker);
        if (resolved == first) sides[recording].first.insert(cluster);
        if (resolved == second) sides[recording].second.insert(cluster);
    }
    for (const auto& [recording, recording_sides] : sides) {
        // One differing pair is enough: clusters 0 and 1 against cluster 1 alone still separate,
        // because 0 differs from 1.
        for (const std::int64_t a : recording_sides.first) {
            for (const std::int64_t b : recording_sides.second) {
                if (a != b) return true;
            }
        }
    }
    return false;
}

// The order by start time, with the id breaking ties, is what lets callers find neighbours by
// walking the list. The left join keeps utterances that have no speaker.
std::vector<SpeakerRepairs::ContextUtterance> SpeakerRepairs::dialog_remote_context_locked(
    std::int64_t dialog_id) {
    auto rows = db_.query(
        "SELECT u.id, u.started_at, u.ended_at, COALESCE(s.canonical_speaker_id, u.speaker_id) AS speaker, "
        "u.allow_context_speaker_assignment FROM utterances u LEFT JOIN speaker s ON s.id = u.speaker_id "
        "WHERE u.dialog_id = ? AND u.source = 'remote' ORDER BY u.started_at, u.id",
        dialog_id);
    std::vector<ContextUtterance> list;
    while (rows.step()) {
        ContextUtterance item;
        item.id = rows.get_int64(0);
        item.started_at = rows.get_double(1);
        item.ended_at = rows.get_double(2);
        if (!rows.is_null(3)) item.speaker_id = rows.get_int64(3);
        item.allow_context_speaker_assignment = rows.get_int64(4) != 0;
        list.push_back(item);
    }
    return list;
}

// Looks for known neighbours in the snapshot, so a speaker given here is not passed on from one
// utterance to the next. In a run of short unknown utterances each measures its gap from the same
// earlier known one.
int SpeakerRepairs::assign_short_unknown_speakers_locked(std::int64_t dialog_id) {
    const auto list = dialog_remote_context_locked(dialog_id);
    auto has_voiceprint = db_.query("SELECT 1 FROM utterance_voiceprint WHERE utterance_id = ? LIMIT 1");
    int assigned = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ContextUtterance& item = list[i];
        if (item.speaker_id || !item.allow_context_speaker_assignment) continue;
        if (item.ended_at - item.started_at > SHORT_UNKNOWN_MAX_SECONDS) continue;
        const ContextUtterance* previous = nullptr;
        // Counts down from i - 1 to 0 with an unsigned index; for the first utterance the body
        // does not run.
        for (std::size_t j = i; j-- > 0;) {
            if (list[j].speaker_id) {
                previous = &list[j];
                break;
            }
        }
        if (previous == nullptr) continue;
        // Overlapping speech gives a negative difference, which counts as no gap: a start at 8.0
        // after an end at 9.0 yields 0.
        if (std::max(0.0, item.started_at - previous->ended_at) > SHORT_CONTEXT_GAP_SECONDS) continue;
        has_voiceprint.reset();
        has_voiceprint.bind(1, item.id);
        // A voiceprint of any kind rules out this shortcut; the residual pass can then judge the
        // utterance by its voice.
        if (has_voiceprint.step()) continue;
        const ContextUtterance* next = nullptr;
        for (std::size_t j = i + 1; j < list.size(); ++j) {
            if (list[j].speaker_id) {
                next = &list[j];
                break;
            }
        }
        // A close following utterance by someone else makes the choice ambiguous, so nothing is
        // assigned. A distant one, or none, does not count against the previous speaker.
        if (next != nullptr && std::max(0.0, next->started_at - item.ended_at) <= SHORT_CONTEXT_GAP_SECONDS &&
            next->speaker_id != previous->speaker_id) {
            continue;
        }
        db_.run("UPDATE utterances SET speaker_id = ? WHERE id = ?", *previous->speaker_id, item.id);
        ++assigned;
    }
    return assigned;
}

// Takes utterances of any length that are still without a speaker. Voice comes first; surrounding
// speech decides only where no voiceprint is stored at all.
int SpeakerRepairs::assign_residual_unknown_speakers_locked(std::int64_t dialog_id) {
    const auto list = dialog_remote_context_locked(dialog_id);
    auto handmade = db_.query(
        "SELECT vector_json, quality_json FROM utterance_voiceprint "
        "WHERE utterance_id = ? AND embedding_model = ? AND embedding_version = ? ORDER BY id LIMIT 1");
    auto any_voiceprint = db_.query("SELECT 1 FROM utterance_voiceprint WHERE utterance_id = ? LIMIT 1");
    // The profile index and the dialog's speakers only change when this pass assigns a speaker,
    // so they are read once and again only after an assignment.
    std::optional<speakers::ProfileIndex> index;
    std::optional<std::set<std::int64_t>> dialog_speakers;
    int assigned = 0;
    for (const auto& item : list) {
        if (item.speaker_id || !item.allow_context_speaker_assignment) continue;
        std::optional<core::Voiceprint> vector;
        std::optional<bool> confidence;  // the quality's confidence entry, when it is a boolean
        handmade.reset();
        handmade.bind_all(item.id, HANDMADE_KIND.tag, HANDMADE_KIND.version);
        if (handmade.step()) {
            vector = parse_vector_json(handmade.get_text(0));
            confidence =
                read_quality_json(handmade.get_optional_text("quality_json")).is_confident_voiceprint;
        }
        std::optional<std::int64_t> speaker;
        bool from_voiceprint = false;
        if (vector) {
            if (!index) index = profiles_.speaker_profile_index_locked(HANDMADE_KIND);
            if (!dialog_speakers) dialog_speakers = profiles_.dialog_canonical_speaker_ids_locked(dialog_id);
            // A missing confidence entry is treated as not confident for matching, although it
            // does not keep the vector from being stored after a match.
            speaker = speakers::match_residual_voiceprint(
                speakers::rank_speakers(*vector, *index, *dialog_speakers), confidence.value_or(false));
            from_voiceprint = speaker.has_value();
        }
        if (!speaker) {
            any_voiceprint.reset();
            any_voiceprint.bind(1, item.id);
            // An utterance with a voiceprint that matched nobody stays without a speaker, rather
            // than being given the one who dominates around it.
            if (!any_voiceprint.step()) speaker = contextual_speaker_for_unknown(item, list);
        }
        if (!speaker) continue;
        db_.run("UPDATE utterances SET speaker_id = ? WHERE id = ?", *speaker, item.id);
        // The vector that found the speaker joins its voiceprints unless marked as not confident.
        if (from_voiceprint && confidence.value_or(true))
            speakers_.insert_voiceprint_locked(*speaker, *vector, item.id, HANDMADE_KIND);
        // Dropped after a context assignment too: it adds no voiceprint, but it can add a speaker
        // to the dialog's set.
        index.reset();
        dialog_speakers.reset();
        ++assigned;
    }
    return assigned;
}

// The order matters: short assignments enrich the context for the residual pass, and voiceprints
// stored there are available when duplicates are compared.
int SpeakerRepairs::run_result_repairs_locked(std::int64_t dialog_id) {
    int changes = assign_short_unknown_speakers_locked(dialog_id);
    changes += assign_residual_unknown_speakers_locked(dialog_id);
    changes += repair_speaker_duplicates_locked();
    return changes;
}

}  // namespace tindrel::store::internal
