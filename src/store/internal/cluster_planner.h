#pragma once

// Cluster plans: which stored speaker each local cluster of a job is, and which unmatched
// clusters are stable enough to get a new speaker. Every method runs under the store's lock.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/records.h"
#include "store/internal/speaker_directory.h"
#include "store/internal/speaker_profiles.h"
#include "store/internal/sqlite.h"

namespace tindrel::store::internal {

class ClusterPlanner {
public:
    explicit ClusterPlanner(Connection& db) : speakers_(db), profiles_(db) {}

    // A remote result with a cluster id and a vector or the authoritative-cluster flag.
    static bool is_plannable(const core::TranscriptionResult& result);

    // The plan of the results' clusters against the stored speakers; writes nothing.
    core::SpeakerClusterPlan plan_media_speaker_clusters_locked(
        const std::vector<core::TranscriptionResult>& results, std::optional<std::int64_t> dialog_id,
        bool allow_short_neural_clusters);

    // Inside a write: plans, creates a speaker for each provisional cluster in ascending cluster
    // order, and returns the speaker of each result in input order.
    std::vector<std::optional<std::int64_t>> assign_media_speakers_locked(
        const std::vector<core::TranscriptionResult>& results, std::int64_t dialog_id,
        bool allow_short_neural_clusters);

private:
    SpeakerDirectory speakers_;
    SpeakerProfiles profiles_;
};

}  // namespace tindrel::store::internal
