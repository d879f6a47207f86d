#pragma once

// The steps of combine_turns, for callers that join a run of turns and want to extract the
// hand-made voiceprint of a join only when something reads it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "core/records.h"
#include "speakers/turn_utilities.h"

namespace tindrel::speakers::internal {

// The extractor is extract_voiceprint itself (which can also read PCM in pieces).
bool is_hand_made_extractor(const VoiceprintExtractor& extractor);

// Both turns are stretches of one audio file; their join is a stretch of it too, without PCM.
bool shares_audio_file(const core::SpeakerTurn& left, const core::SpeakerTurn& right);

// The join hears audio of its own (left's PCM followed by right's): the turns do not share one
// audio file and at least one has PCM. Otherwise its voiceprint is combined from theirs.
bool hears_own_audio(const core::SpeakerTurn& left, const core::SpeakerTurn& right);

// Bytes of silence a join puts between two turns that both have PCM, for the time between them
// (none when they touch or overlap), so that the joined samples keep matching the joined times.
std::size_t gap_bytes(const core::SpeakerTurn& left, const core::SpeakerTurn& right);

// What a join hears: left's PCM followed directly by right's, without the gap.
core::PcmBytes heard_audio(std::span<const std::uint8_t> left_pcm, std::span<const std::uint8_t> right_pcm);

// The extractor's voiceprint of the audio; none without an extractor or for an empty vector.
std::optional<core::Voiceprint> heard_voiceprint(std::span<const std::uint8_t> pcm, int sample_rate,
                                                 const VoiceprintExtractor& voiceprint_extractor);

// The join of left and right as combine_turns makes it, except for the hand-made voiceprint and
// the confidence, which stay unset. It reads neither side's hand-made voiceprint unless that side
// lacks a clustering vector.
core::SpeakerTurn joined_without_voiceprint(const core::SpeakerTurn& left, const core::SpeakerTurn& right,
                                            const std::string& reason);
// The same, taking over left's PCM as the start of the joined PCM (left keeps its other fields).
core::SpeakerTurn joined_without_voiceprint(core::SpeakerTurn&& left, const core::SpeakerTurn& right,
                                            const std::string& reason);

// Gives the join its hand-made voiceprint: `own` (what it heard, or combined from its sides), else
// the one it inherits from left or right, and the confidence that follows.
void settle_joined_voiceprint(core::SpeakerTurn& joined, std::optional<core::Voiceprint> own,
                              const core::SpeakerTurn& left, const core::SpeakerTurn& right);

}  // namespace tindrel::speakers::internal
