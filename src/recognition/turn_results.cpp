/*
 * Builds recognition results from speaker turns and keeps no state between calls. turn_result
 * joins a turn with what was recognised in it and holds the speech times inside the turn, while
 * turns_to_assignment_results makes textless results from the remote turns that can be told apart
 * by cluster. Both copy the turn's voiceprints and attach the map that voiceprint_quality derives
 * from turn_quality.
 */
#include "recognition/turn_results.h"

#include <algorithm>

#include "core/record_codec.h"
#include "recognition/recognition_jobs.h"

namespace tindrel::recognition {

namespace {

// A voiceprint that is present but empty counts as none, both in the quality map and in the filter
// of turns_to_assignment_results.
bool has_values(const std::optional<core::Voiceprint>& voiceprint) {
    return voiceprint && !voiceprint->empty();
}

bool is_authoritative(const core::SpeakerTurn& turn) {
    return turn.diarization_backend == AUTHORITATIVE_DIARIZATION_BACKEND;
}

}  // namespace

core::SpeakerTurnQuality turn_quality(const core::SpeakerTurn& turn) {
    return core::SpeakerTurnQuality{
        .duration_ms = turn.duration_ms(),
        .local_cluster_id = turn.local_cluster_id,
        .has_voiceprint = has_values(turn.speaker_voiceprint) || has_values(turn.clustering_voiceprint),
        .voiceprint_window_count = turn.voiceprint_window_count,
        .speech_duration = turn.speech_duration,
        .merge_reason = turn.merge_reason,
        .is_confident_voiceprint = turn.is_confident_voiceprint,
        .diarization_backend = turn.diarization_backend,
        .diarization_model_revision = turn.diarization_model_revision,
        .authoritative_local_cluster = is_authoritative(turn),
    };
}

core::VoiceprintQuality voiceprint_quality(const core::SpeakerTurn& turn) {
    core::VoiceprintQuality map;
    core::to_json(map, turn_quality(turn));
    return map;
}

std::string batch_label(const core::AudioBatch& batch) {
    return std::string(batch.source == core::Source::remote ? "remote: " : "self: ") +
           batch.device_name.value_or("audio");
}

// For a turn from 10.0 to 14.0 with offsets 1.5 and 6.0, the duration is 4.0, so the result runs
// from 11.5 to 14.0. With offsets 5.0 and 6.0 both times land on 14.0, an empty span but never a
// reversed one. A turn that ends before it starts has duration 0, which puts both times at its
// start.
core::TranscriptionResult turn_result(const core::SpeakerTurn& turn, const TurnRecognition& recognition) {
    const double duration = std::max(0.0, turn.ended_at - turn.started_at);
    const double first = std::max(0.0, recognition.first_offset);
    const double last = std::max(first, recognition.last_offset);
    const double started_at = turn.started_at + std::min(first, duration);
    return core::TranscriptionResult{
        .source = turn.source,
        .started_at = started_at,
        .ended_at = std::max(started_at, turn.started_at + std::min(last, duration)),
        .recognized_at = recognition.recognized_at,
        .language = recognition.language,
        .language_probability = recognition.language_probability,
        .text = recognition.text,
        .device_name = turn.device_name,
        .speaker_voiceprint = turn.speaker_voiceprint,
        .clustering_voiceprint = turn.clustering_voiceprint,
        .local_cluster_id = turn.local_cluster_id,
        .assigned_speaker_id = std::nullopt,
        .voiceprint_quality = voiceprint_quality(turn),
    };
}

// Keeps the turns' order but skips some, so an index into the results is not an index into the
// turns. The times are the turn's own, since no speech offsets exist here.
std::vector<core::TranscriptionResult> turns_to_assignment_results(const std::vector<core::SpeakerTurn>& turns) {
    std::vector<core::TranscriptionResult> results;
    for (const core::SpeakerTurn& turn : turns) {
        if (turn.source != core::Source::remote || !turn.local_cluster_id) continue;
        // A turn of the authoritative backend passes without a voiceprint, because its cluster id
        // alone is enough; turns of other backends need values in at least one of the two
        // voiceprints.
        if (!has_values(turn.speaker_voiceprint) && !has_values(turn.clustering_voiceprint) && !is_authoritative(turn)) {
            continue;
        }
        results.push_back(core::TranscriptionResult{
            .source = turn.source,
            .started_at = turn.started_at,
            .ended_at = turn.ended_at,
            .recognized_at = 0.0,
            .text = "",
            .device_name = turn.device_name,
            .speaker_voiceprint = turn.speaker_voiceprint,
            .clustering_voiceprint = turn.clustering_voiceprint,
            .local_cluster_id = turn.local_cluster_id,
            .voiceprint_quality = voiceprint_quality(turn),
        });
    }
    return results;
}

}  // namespace tindrel::recognition
