#pragma once

// Repairs of automatic attribution: merging default-named speakers that are one person, and
// giving speakerless remote speech a speaker. Every method runs inside the caller's write and
// returns its number of changes.

#include <cstdint>
#include <optional>
#include <vector>

#include "store/internal/speaker_directory.h"
#include "store/internal/speaker_profiles.h"
#include "store/internal/sqlite.h"

namespace tindrel::store::internal {

class SpeakerRepairs {
public:
    explicit SpeakerRepairs(Connection& db) : db_(db), speakers_(db), profiles_(db) {}

    // Merges, one pair per round, default-named speaker groups whose voices agree in both kinds,
    // unless an authoritative recording holds them apart.
    int repair_speaker_duplicates_locked();
    // A short speakerless utterance without a voiceprint takes the speaker just before it.
    int assign_short_unknown_speakers_locked(std::int64_t dialog_id);
    // A speakerless utterance takes the speaker its hand-made vector matches, or, without any
    // voiceprint, the speaker that dominates the speech around it.
    int assign_residual_unknown_speakers_locked(std::int64_t dialog_id);
    // The three above in order, as after storing results.
    int run_result_repairs_locked(std::int64_t dialog_id);

    // A remote utterance of a dialog with its speaker resolved one link deep.
    struct ContextUtterance {
        std::int64_t id = 0;
        double started_at = 0.0;
        double ended_at = 0.0;
        std::optional<std::int64_t> speaker_id;
        bool allow_context_speaker_assignment = true;
    };

private:
    struct RecordingClusterSpeaker {
        std::int64_t recording_id = 0;
        std::int64_t local_cluster_id = 0;
        std::int64_t speaker_id = 0;
    };
    // The clusters of recordings by the authoritative backend that have a speaker.
    std::vector<RecordingClusterSpeaker> community_cluster_speakers_locked();
    bool community_recording_separates_speakers_locked(const std::vector<RecordingClusterSpeaker>& clusters,
                                                       std::int64_t first_speaker_id,
                                                       std::int64_t second_speaker_id);
    std::vector<ContextUtterance> dialog_remote_context_locked(std::int64_t dialog_id);

    Connection& db_;
    SpeakerDirectory speakers_;
    SpeakerProfiles profiles_;
};

}  // namespace tindrel::store::internal
