#pragma once

// The JSON texts the store keeps: voiceprint vectors and quality maps.

#include <optional>
#include <string>
#include <string_view>

#include "core/records.h"

namespace tindrel::store::internal {

// A vector as a compact JSON array; every number in its shortest round-trip form with a fraction
// or exponent ("0.0", "5e-05").
std::string vector_to_json(const core::Voiceprint& vector);

// A stored vector: absent when the text is not JSON, not a non-empty array, or holds an item
// that is not a finite number (such rows are skipped wherever vectors are read).
std::optional<core::Voiceprint> parse_vector_json(std::string_view text);

// A compact JSON object in its producer's key order, non-ASCII escaped (bytes that are not UTF-8
// become U+FFFD).
std::string quality_to_json(const core::VoiceprintQuality& quality);

// The quality text stored with a result's utterance voiceprints: its own map, or, when that is
// absent or empty, the map of its duration and local cluster.
std::string result_quality_json(const core::TranscriptionResult& result);

// The facts of a result's quality map, read leniently (an absent map reads as an empty one).
core::SpeakerTurnQuality quality_of(const core::TranscriptionResult& result);

// A stored quality text, read leniently: text that is absent, not JSON or not an object reads as
// an empty map.
core::SpeakerTurnQuality read_quality_json(const std::optional<std::string>& text);

// Whether a result's voiceprint counts as confirmed: no quality map, no or a null
// "is_confident_voiceprint" entry, or an entry whose truth value holds (false, 0, an empty text,
// list or object do not; other numbers and texts, "false" among them, do).
bool voiceprint_is_confirmed(const core::TranscriptionResult& result);

}  // namespace tindrel::store::internal
