/*
 * Converts finished speaker turns in two independent ways: into activity records, leaving the
 * turns as they are, or in place into references to a WAV file. The second discards each turn's
 * own samples, so they must no longer be needed.
 */
#include "recognition/internal/media_turns.h"

#include <algorithm>

#include "recognition/media/media_analysis.h"

namespace tindrel::recognition::internal {

std::vector<core::SpeakerActivity> legacy_speaker_activities(const std::vector<core::SpeakerTurn>& turns) {
    std::vector<core::SpeakerActivity> activities;
    // Turns A and B give A and B as not exclusive, then A and B as exclusive.
    for (const bool exclusive : {false, true}) {
        for (const core::SpeakerTurn& turn : turns) {
            if (!turn.local_cluster_id) continue;
            activities.push_back({.started_at = turn.started_at,
                                  .ended_at = turn.ended_at,
                                  .local_cluster_id = *turn.local_cluster_id,
                                  .is_exclusive = exclusive,
                                  .backend = LEGACY_DIARIZATION_BACKEND,
                                  .model_revision = LEGACY_DIARIZATION_REVISION});
        }
    }
    return activities;
}

void make_turn_references(std::vector<core::SpeakerTurn>& turns, const std::filesystem::path& wav, double origin) {
    for (core::SpeakerTurn& turn : turns) {
        // Swapping with an empty buffer frees the memory now; clear() could keep the capacity.
        core::PcmBytes().swap(turn.pcm_bytes);
        turn.audio_path = wav.string();
        // With origin 10, a turn from 12.5 to 15 points at 2.5 to 5 in the file.
        turn.audio_start_seconds = std::max(0.0, turn.started_at - origin);
        turn.audio_end_seconds = std::max(0.0, turn.ended_at - origin);
    }
}

}  // namespace tindrel::recognition::internal
