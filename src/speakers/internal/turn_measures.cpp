/*
 * Reads a turn's optional fields through fixed fallbacks, so that callers agree on its voiceprint,
 * length and audio reference.
 */
#include "speakers/internal/turn_measures.h"

namespace tindrel::speakers::internal {

namespace {

// Negative and not-a-number values count as 0.
double at_least_zero(double value) { return value > 0.0 ? value : 0.0; }

}  // namespace

const core::Voiceprint* effective_turn_voiceprint(const core::SpeakerTurn& turn) {
    // An empty vector counts as absent. The pointer leads into the turn itself and is valid only
    // while that voiceprint stays in place.
    if (turn.clustering_voiceprint && !turn.clustering_voiceprint->empty()) return &*turn.clustering_voiceprint;
    if (turn.speaker_voiceprint && !turn.speaker_voiceprint->empty()) return &*turn.speaker_voiceprint;
    return nullptr;
}

double turn_duration_seconds(const core::SpeakerTurn& turn) { return at_least_zero(turn.ended_at - turn.started_at); }

double turn_speech_seconds(const core::SpeakerTurn& turn) {
    // A speech duration that is present but negative gives 0, not the turn's duration.
    return turn.speech_duration ? at_least_zero(*turn.speech_duration) : turn_duration_seconds(turn);
}

bool has_audio_reference(const core::SpeakerTurn& turn) {
    return turn.audio_path && turn.audio_start_seconds && turn.audio_end_seconds;
}

}  // namespace tindrel::speakers::internal
