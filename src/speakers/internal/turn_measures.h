#pragma once

// How the turn functions read a speaker turn.

#include "core/records.h"

namespace tindrel::speakers::internal {

// The clustering voiceprint when it is present and not empty, else the hand-made one when that
// is; nullptr without either.
const core::Voiceprint* effective_turn_voiceprint(const core::SpeakerTurn& turn);

// ended_at - started_at, 0 when that is not above 0.
double turn_duration_seconds(const core::SpeakerTurn& turn);

// The speech duration (0 when not above 0) when there is one, else the duration.
double turn_speech_seconds(const core::SpeakerTurn& turn);

// The turn is a stretch of an audio file: path and both seconds are present.
bool has_audio_reference(const core::SpeakerTurn& turn);

}  // namespace tindrel::speakers::internal
