// Cluster plans and the speakers of clustered results.

#include "store/internal/cluster_planner.h"

#include <algorithm>
#include <limits>
#include <map>

#include "speakers/speaker_matching.h"
#include "store/internal/constants.h"
#include "store/internal/json_text.h"
#include "store/internal/result_input.h"

namespace tindrel::store::internal {

namespace {

// Reads the flag through the lenient quality record. The plan uses it three times: to admit a
// cluster that has no vectors, to keep two such clusters from sharing a matched speaker, and to
// count the cluster as stable.
bool is_authoritative(const core::TranscriptionResult& result) {
    return quality_of(result).authoritative_local_cluster;
}

}  // namespace

// The flag alone is enough because a cluster without vectors still needs a speaker: both matching
// steps are skipped for it, it stays unmatched but stable, and so it becomes provisional.
bool ClusterPlanner::is_plannable(const core::TranscriptionResult& result) {
    return result.source == core::Source::remote && result.local_cluster_id &&
           (has_values(result.speaker_voiceprint) || has_values(result.clustering_voiceprint) ||
            is_authoritative(result));
}

// Works in two passes. The first records the speakers already assigned to clusters and groups the
// remaining plannable results by cluster; the second matches each group against the stored
// profiles and decides whether an unmatched one is stable. Assigned speakers must all be known
// before matching starts, since a result late in the input may already own a speaker that an
// earlier cluster would match.
core::SpeakerClusterPlan ClusterPlanner::plan_media_speaker_clusters_locked(
    const std::vector<core::TranscriptionResult>& results, std::optional<std::int64_t> dialog_id,
    bool allow_short_neural_clusters) {
    core::SpeakerClusterPlan plan;
    std::map<std::int64_t, std::int64_t> owner_of_speaker;  // speaker id -> owning authoritative cluster
    // Clusters in order of first appearance. The order matters: when two authoritative clusters
    // match the same speaker, the earlier one gets it.
    std::vector<std::int64_t> cluster_order;
    std::map<std::int64_t, std::vector<const core::TranscriptionResult*>> members;

    for (const auto& result : results) {
        if (result.assigned_speaker_id && result.local_cluster_id) {
            const std::int64_t speaker =
                speakers_.resolve_canonical_speaker_id_locked(*result.assigned_speaker_id);
            // If results of one cluster carry different assigned speakers, the last one in input
            // order stands in the plan.
            plan.assignments[*result.local_cluster_id] = speaker;
            // emplace keeps the first owner when several authoritative clusters were assigned the
            // same speaker.
            if (is_authoritative(result)) owner_of_speaker.emplace(speaker, *result.local_cluster_id);
        } else if (is_plannable(result)) {
            // The list holds pointers into the caller's results, which stay in place for the whole
            // call.
            auto& list = members[*result.local_cluster_id];
            if (list.empty()) cluster_order.push_back(*result.local_cluster_id);
            list.push_back(&result);
        }
    }
    // Stored profiles are read only when some cluster needs matching (imports without vectors
    // never do).
    if (cluster_order.empty()) return plan;
    const ProfileIndexes indexes = profiles_.both_profile_indexes_locked();
    const std::set<std::int64_t> dialog_speakers = profiles_.dialog_canonical_speaker_ids_locked(dialog_id);

    for (const std::int64_t cluster : cluster_order) {
        // A cluster may mix results with and without an assigned speaker; the assigned one wins
        // and the cluster is not matched again.
        if (plan.assignments.count(cluster) != 0) continue;
        const auto& cluster_members = members[cluster];
        bool authoritative = false;
        std::vector<core::Voiceprint> neural_vectors;
        std::vector<core::Voiceprint> handmade_vectors;
        for (const auto* member : cluster_members) {
            authoritative = authoritative || is_authoritative(*member);
            if (has_values(member->clustering_voiceprint))
                neural_vectors.push_back(*member->clustering_voiceprint);
            if (has_values(member->speaker_voiceprint))
                handmade_vectors.push_back(*member->speaker_voiceprint);
        }

        // Neural vectors are tried first. The hand-made ones, which have their own index,
        // threshold and margin, are consulted only when the neural ones are missing or give no
        // match.
        std::optional<std::int64_t> match;
        if (!neural_vectors.empty()) {
            match = speakers::match_existing_speaker(
                speakers::rank_speakers(speakers::centroid(neural_vectors), indexes.neural, dialog_speakers),
                speakers::NEURAL_KNOWN_SPEAKER_THRESHOLD, speakers::NEURAL_KNOWN_SPEAKER_MARGIN);
        }
        if (!match && !handmade_vectors.empty()) {
            match = speakers::match_existing_speaker(
                speakers::rank_speakers(speakers::centroid(handmade_vectors), indexes.handmade,
                                        dialog_speakers),
                speakers::MEDIA_KNOWN_SPEAKER_THRESHOLD, speakers::MEDIA_KNOWN_SPEAKER_MARGIN);
        }
        if (match && authoritative) {
            // Two authoritative clusters of one recording are two people: one speaker per cluster.
            const std::int64_t speaker = speakers_.resolve_canonical_speaker_id_locked(*match);
            // For example, if authoritative clusters 1 and 2 both match speaker 7, cluster 1
            // becomes the owner and cluster 2 loses its match. It does not try its next best
            // speaker; being authoritative it is stable, so it becomes provisional. The comparison
            // uses canonical ids, so two linked speakers count as one.
            const auto owner = owner_of_speaker.find(speaker);
            if (owner != owner_of_speaker.end() && owner->second != cluster) {
                match.reset();
            } else {
                owner_of_speaker[speaker] = cluster;
                match = speaker;
            }
        }

        double durations = 0.0;
        for (const auto* member : cluster_members)
            durations += std::max(0.0, member->ended_at - member->started_at);
        // Any one condition is enough. Two utterances of 2.5 seconds (5.0 in total) are not
        // stable, two of 3 seconds (6.0) are, and so are three of any length.
        bool stable = cluster_members.size() >= static_cast<std::size_t>(MEDIA_MIN_CLUSTER_UTTERANCES) ||
                      durations >= MEDIA_MIN_CLUSTER_SECONDS || authoritative;
        if (!stable && allow_short_neural_clusters && !neural_vectors.empty()) {
            long long windows = 0;
            double speech = 0.0;
            bool any_confirmed = false;
            for (const auto* member : cluster_members) {
                const core::SpeakerTurnQuality quality = quality_of(*member);
                // One confirmed member makes the whole cluster stable, whatever its windows and
                // speech add up to.
                any_confirmed = any_confirmed || voiceprint_is_confirmed(*member);
                const long long count = std::max<long long>(0, quality.voiceprint_window_count);
                // Saturating: huge counts must not wrap around to a negative total.
                windows = count > std::numeric_limits<long long>::max() - windows
                              ? std::numeric_limits<long long>::max()
                              : windows + count;
                double duration = quality.speech_duration.value_or(0.0);
                // A missing or zero speech duration falls back to the utterance's time span.
                if (duration == 0.0) duration = member->ended_at - member->started_at;
                speech += std::max(0.0, duration);
            }
            // Without a confirmed member both sums must reach their limits: 2 windows with 1.5
            // seconds of speech pass, 5 windows with 1.4 seconds do not.
            stable = any_confirmed || (windows >= SHORT_NEURAL_CLUSTER_MIN_WINDOWS &&
                                       speech >= SHORT_NEURAL_CLUSTER_MIN_SECONDS);
        }
        // An unmatched cluster is entered too, with an absent speaker; only the stable ones are
        // also listed as provisional.
        plan.assignments[cluster] = match;
        if (!match && stable) plan.provisional_cluster_ids.insert(cluster);
    }
    return plan;
}

// Must run inside a write because it creates speakers. The returned list has one entry per result,
// so the caller can pair the two by position.
std::vector<std::optional<std::int64_t>> ClusterPlanner::assign_media_speakers_locked(
    const std::vector<core::TranscriptionResult>& results, std::int64_t dialog_id,
    bool allow_short_neural_clusters) {
    core::SpeakerClusterPlan plan =
        plan_media_speaker_clusters_locked(results, dialog_id, allow_short_neural_clusters);
    // Fills in the absent entries of the provisional clusters, so that every result of such a
    // cluster gets the same new speaker in the loop below.
    for (const std::int64_t cluster : plan.provisional_cluster_ids)
        plan.assignments[cluster] = speakers_.create_speaker_locked();
    std::vector<std::optional<std::int64_t>> speakers;
    speakers.reserve(results.size());
    for (const auto& result : results) {
        // A result's own assignment is taken directly rather than from the plan, so results of one
        // cluster with different assigned speakers each keep their own.
        if (result.assigned_speaker_id) {
            speakers.push_back(speakers_.resolve_canonical_speaker_id_locked(*result.assigned_speaker_id));
        } else if (result.local_cluster_id) {
            const auto found = plan.assignments.find(*result.local_cluster_id);
            // No speaker is given when the cluster never entered the plan (none of its results was
            // plannable) or when it was neither matched nor stable.
            speakers.push_back(found == plan.assignments.end() ? std::nullopt : found->second);
        } else {
            speakers.push_back(std::nullopt);
        }
    }
    return speakers;
}

}  // namespace tindrel::store::internal
