// Cluster plans: which stored speaker each local cluster of a job is, which unmatched clusters
// deserve a new speaker, and storing clustered results under those speakers.

#include <algorithm>
#include <limits>

#include "speakers/voiceprint.h"
#include "store/constants.h"
#include "store/internal.h"
#include "store/json_text.h"

namespace tindrel::store {

namespace {

// A result is authoritative only when its quality is a JSON object holding a truthy
// authoritative_local_cluster. Absent quality, another JSON type or a missing key all give false.
bool is_authoritative(const core::TranscriptionResult& result) {
    const auto& quality = result.voiceprint_quality;
    if (!quality || !quality->is_object()) return false;
    const auto found = quality->find("authoritative_local_cluster");
    return found != quality->end() && json_truthy(*found);
}

// An authoritative cluster qualifies even without vectors. It can match nobody then, but the plan
// counts it as stable, so it still ends up among the clusters that deserve a new speaker.
bool is_plannable(const core::TranscriptionResult& result) {
    return result.source == core::Source::remote && result.local_cluster_id &&
           (detail::has_values(result.speaker_voiceprint) ||
            detail::has_values(result.clustering_voiceprint) || is_authoritative(result));
}

}  // namespace

// Works in two passes, with the lock already held by the caller. The first pass copies speakers
// that results already carry and groups the other plannable results by cluster; the second matches
// each group against stored profiles and marks unmatched, stable groups as provisional. New
// speakers are not created here: _assign_media_speakers_locked does that from the provisional ids.
core::SpeakerClusterPlan TranscriptRepository::_plan_media_speaker_clusters_locked(
    const std::vector<core::TranscriptionResult>& results, std::optional<std::int64_t> dialog_id,
    bool allow_short_neural_clusters) {
    core::SpeakerClusterPlan plan;
    std::map<std::int64_t, std::int64_t> owner_of_speaker;  // speaker id -> owning authoritative cluster
    std::vector<std::int64_t> cluster_order;
    // Holds pointers into the caller's results, which must stay unchanged while the plan is being
    // made.
    std::map<std::int64_t, std::vector<const core::TranscriptionResult*>> members;

    for (const auto& result : results) {
        if (result.assigned_speaker_id && result.local_cluster_id) {
            const std::int64_t speaker = _resolve_canonical_speaker_id_locked(*result.assigned_speaker_id);
            plan.assignments[*result.local_cluster_id] = speaker;
            // emplace keeps the first owner, so when two authoritative clusters arrive with the
            // same assigned speaker, the earlier one stays its owner.
            if (is_authoritative(result)) owner_of_speaker.emplace(speaker, *result.local_cluster_id);
        } else if (is_plannable(result)) {
            auto& list = members[*result.local_cluster_id];
            // Clusters are matched in order of first appearance rather than by id, which decides
            // who gets a speaker that two authoritative clusters both match.
            if (list.empty()) cluster_order.push_back(*result.local_cluster_id);
            list.push_back(&result);
        }
    }
    // Stored profiles are read only when some cluster needs matching (imports without vectors
    // never do).
    if (cluster_order.empty()) return plan;
    const SpeakerDirectory directory = _speaker_directory_locked();
    const ProfileIndex handmade =
        _speaker_profile_index_locked(directory, speakers::EMBEDDING_MODEL, speakers::EMBEDDING_VERSION);
    const ProfileIndex neural = _speaker_profile_index_locked(directory, speakers::WESPEAKER_EMBEDDING_MODEL,
                                                              speakers::WESPEAKER_EMBEDDING_VERSION);
    const std::set<std::int64_t> dialog_speakers =
        dialog_id ? _dialog_canonical_speaker_ids_locked(*dialog_id) : std::set<std::int64_t>{};

    for (const std::int64_t cluster : cluster_order) {
        // A cluster can hold both assigned and unassigned results, in either order. The assigned
        // speaker wins, so the cluster is neither matched again nor made provisional.
        if (plan.assignments.count(cluster) != 0) continue;
        const auto& cluster_members = members[cluster];
        bool authoritative = false;
        std::vector<core::Voiceprint> neural_vectors;
        std::vector<core::Voiceprint> handmade_vectors;
        for (const auto* member : cluster_members) {
            authoritative = authoritative || is_authoritative(*member);
            if (detail::has_values(member->clustering_voiceprint))
                neural_vectors.push_back(*member->clustering_voiceprint);
            if (detail::has_values(member->speaker_voiceprint))
                handmade_vectors.push_back(*member->speaker_voiceprint);
        }

        std::optional<std::int64_t> match;
        // Neural vectors are tried first, as one centroid per cluster with threshold 0.74 and
        // margin 0.06. The two kinds are never mixed: each is compared with the index built for
        // its own model and version.
        if (!neural_vectors.empty()) {
            match = detail::match_existing_speaker(detail::centroid(neural_vectors),
                                                   NEURAL_KNOWN_SPEAKER_THRESHOLD, NEURAL_KNOWN_SPEAKER_MARGIN,
                                                   neural, dialog_speakers);
        }
        // Hand-made vectors are only a fallback for clusters that have no neural vectors or whose
        // neural centroid matched nobody. Their limits, 0.92 and 0.02, are on a different scale
        // from the neural ones.
        if (!match && !handmade_vectors.empty()) {
            match = detail::match_existing_speaker(detail::centroid(handmade_vectors),
                                                   MEDIA_KNOWN_SPEAKER_THRESHOLD, MEDIA_KNOWN_SPEAKER_MARGIN,
                                                   handmade, dialog_speakers);
        }
        if (match && authoritative) {
            // Two authoritative clusters of one recording are two people: one speaker per cluster.
            const std::int64_t speaker = _resolve_canonical_speaker_id_locked(*match);
            const auto owner = owner_of_speaker.find(speaker);
            if (owner != owner_of_speaker.end() && owner->second != cluster) {
                // Dropping the match sends this cluster towards a new speaker, because
                // authoritative clusters are always stable. If clusters 1 and 2 both match speaker
                // 7, cluster 1 becomes the owner and cluster 2 turns provisional.
                match.reset();
            } else {
                owner_of_speaker[speaker] = cluster;
                match = speaker;
            }
        }

        double durations = 0.0;
        for (const auto* member : cluster_members)
            durations += std::max(0.0, member->ended_at - member->started_at);
        // One of three signs is enough: 3 utterances, 6.0 seconds in total, or an authoritative
        // member. Two utterances of 2.5 seconds make 5.0 and fail, while a third utterance of any
        // length passes by count.
        bool stable = cluster_members.size() >= static_cast<std::size_t>(MEDIA_MIN_CLUSTER_UTTERANCES) ||
                      durations >= MEDIA_MIN_CLUSTER_SECONDS || authoritative;
        // Second chance for short clusters that have neural vectors, if the caller allows it. One
        // confirmed member suffices; otherwise the sums over all members must reach 2 windows and
        // 1.5 seconds of speech. Two members with 1 window each and 0.9 and 0.7 seconds give 2 and
        // 1.6, so the cluster passes.
        if (!stable && allow_short_neural_clusters && !neural_vectors.empty()) {
            long long windows = 0;
            double speech = 0.0;
            bool any_confirmed = false;
            for (const auto* member : cluster_members) {
                const core::VoiceprintQuality quality = quality_of(*member);
                any_confirmed = any_confirmed || voiceprint_is_confirmed(*member);
                const long long count =
                    std::max(0LL, quality_integer(quality, "voiceprint_window_count").value_or(0));
                // Saturating: huge counts must not wrap around to a negative total.
                windows = count > std::numeric_limits<long long>::max() - windows
                              ? std::numeric_limits<long long>::max()
                              : windows + count;
                double duration = quality_number(quality, "speech_duration").value_or(0.0);
                // A missing or zero speech duration falls back to the length of the utterance. A
                // negative one is not replaced, but adds nothing because of the clamp below.
                if (duration == 0.0) duration = member->ended_at - member->started_at;
                speech += std::max(0.0, duration);
            }
            stable = any_confirmed || (windows >= SHORT_NEURAL_CLUSTER_MIN_WINDOWS &&
                                       speech >= SHORT_NEURAL_CLUSTER_MIN_SECONDS);
        }
        // An unmatched cluster is recorded too, with an empty speaker. If it is not provisional
        // either, its utterances stay without a speaker.
        plan.assignments[cluster] = match;
        if (!match && stable) plan.provisional_cluster_ids.insert(cluster);
    }
    return plan;
}

core::SpeakerClusterPlan TranscriptRepository::plan_speaker_clusters(
    const std::vector<core::TranscriptionResult>& results, std::optional<std::int64_t> dialog_id,
    bool allow_short_neural_clusters) {
    std::vector<core::TranscriptionResult> usable;
    for (const auto& result : results) {
        // Results that are not plannable are left out even if they already carry a speaker, unlike
        // in _assign_media_speakers_locked, which passes on everything it gets. With nothing left,
        // the lock is not taken at all.
        if (is_plannable(result)) usable.push_back(result);
    }
    if (usable.empty()) return {};
    auto lock = take_lock();
    return _plan_media_speaker_clusters_locked(usable, dialog_id, allow_short_neural_clusters);
}

// Returns one entry per result in the same order, so the caller can pair them by index. A result's
// own assigned speaker takes precedence over the one planned for its cluster.
std::vector<std::optional<std::int64_t>> TranscriptRepository::_assign_media_speakers_locked(
    const std::vector<core::TranscriptionResult>& results, std::int64_t dialog_id,
    bool allow_short_neural_clusters) {
    core::SpeakerClusterPlan plan =
        _plan_media_speaker_clusters_locked(results, dialog_id, allow_short_neural_clusters);
    // Each provisional cluster gets exactly one new speaker, shared by all its results that carry
    // no speaker of their own.
    for (const std::int64_t cluster : plan.provisional_cluster_ids)
        plan.assignments[cluster] = _create_speaker_locked();
    std::vector<std::optional<std::int64_t>> speakers;
    speakers.reserve(results.size());
    for (const auto& result : results) {
        if (result.assigned_speaker_id) {
            speakers.push_back(_resolve_canonical_speaker_id_locked(*result.assigned_speaker_id));
        } else if (result.local_cluster_id) {
            const auto found = plan.assignments.find(*result.local_cluster_id);
            speakers.push_back(found == plan.assignments.end() ? std::nullopt : found->second);
        } else {
            speakers.push_back(std::nullopt);
        }
    }
    return speakers;
}

void TranscriptRepository::_run_result_repairs_locked(std::int64_t dialog_id) {
    _assign_short_unknown_speakers_locked(dialog_id);
    _assign_residual_unknown_speakers_locked(dialog_id);
    _repair_speaker_duplicates_locked();
}

// Results with empty text are dropped first, so the returned list can be shorter than the input.
// Planning, inserts and repairs share one transaction, and an exception on the way leaves the
// commit unreached.
std::vector<core::Utterance> TranscriptRepository::insert_media_results(
    const std::vector<core::TranscriptionResult>& results, std::int64_t dialog_id,
    bool allow_short_neural_clusters, bool run_repairs) {
    std::vector<core::TranscriptionResult> kept;
    for (const auto& result : results) {
        if (!result.text.empty()) kept.push_back(result);
    }
    if (kept.empty()) return {};
    auto lock = take_lock();
    Transaction transaction(db());
    _require_dialog_locked(dialog_id);
    const auto speakers = _assign_media_speakers_locked(kept, dialog_id, allow_short_neural_clusters);
    std::vector<core::Utterance> utterances;
    utterances.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        utterances.push_back(_insert_result_locked(kept[i], dialog_id, speakers[i]));
    }
    if (run_repairs) {
        _run_result_repairs_locked(dialog_id);
        // Repairs may change the speaker of rows inserted a moment ago, so the records are read
        // again before they are returned.
        for (auto& utterance : utterances) utterance = _read_utterance_locked(utterance.id);
    }
    transaction.commit();
    return utterances;
}

// Stores a single result under a speaker the caller has already chosen, without planning clusters.
// An empty speaker_id stores it without a speaker.
core::Utterance TranscriptRepository::insert_assigned_result(const core::TranscriptionResult& result,
                                                             std::int64_t dialog_id,
                                                             std::optional<std::int64_t> speaker_id,
                                                             bool run_repairs) {
    auto lock = take_lock();
    Transaction transaction(db());
    _require_dialog_locked(dialog_id);
    const std::optional<std::int64_t> canonical =
        speaker_id ? std::optional<std::int64_t>(_resolve_canonical_speaker_id_locked(*speaker_id))
                   : std::nullopt;
    core::Utterance utterance = _insert_result_locked(result, dialog_id, canonical);
    if (run_repairs) {
        _run_result_repairs_locked(dialog_id);
        utterance = _read_utterance_locked(utterance.id);
    }
    transaction.commit();
    return utterance;
}

}  // namespace tindrel::store
