#pragma once

// Building recognition results from speaker turns: the voiceprint quality map the store matches
// speakers by, a recognised turn's result, and a batch's label in progress events.

#include <optional>
#include <string>

#include "core/records.h"

namespace tindrel::recognition {

// The backend whose local clusters the store takes as they are.
inline constexpr const char* AUTHORITATIVE_DIARIZATION_BACKEND = "pyannote-community-1";

// The facts about the turn's voiceprint, and their map in the store's key order: duration_ms,
// local_cluster_id, has_voiceprint, voiceprint_window_count, speech_duration, merge_reason,
// is_confident_voiceprint, diarization_backend, diarization_model_revision,
// authoritative_local_cluster (absent values are nulls).
core::SpeakerTurnQuality turn_quality(const core::SpeakerTurn& turn);
core::VoiceprintQuality voiceprint_quality(const core::SpeakerTurn& turn);

// "remote: " or "self: ", then the device name or "audio".
std::string batch_label(const core::AudioBatch& batch);

// What the recogniser said about one turn: the text and where speech began and ended, in seconds
// from the turn's start.
struct TurnRecognition {
    std::string text{};
    double first_offset = 0.0;
    double last_offset = 0.0;
    double recognized_at = 0.0;
    std::optional<std::string> language{};
    std::optional<double> language_probability{};
};

// The turn's result: its source, device, voiceprints, cluster and quality map, and the times of
// its speech kept within the turn (a negative first offset counts as 0, a last offset before the
// first as the first).
core::TranscriptionResult turn_result(const core::SpeakerTurn& turn, const TurnRecognition& recognition);

}  // namespace tindrel::recognition
