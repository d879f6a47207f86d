#pragma once

// Word attribution: the timed words of one audio file given to the speaker turns cut from it.
// Every word goes to its nearest turn; quiet words too far from any turn are attached through a
// chain of close words; words of one speaker that follow closely form one utterance, which
// becomes one result on the conversation's timeline.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "recognition/timed_words.h"

namespace tindrel::recognition {

// Longest file the whole-file job decodes at once.
inline constexpr double MAX_ATTRIBUTED_MEDIA_SECONDS = 300.0;
// Farthest a word may lie from its nearest turn and still be given to it.
inline constexpr double ATTRIBUTED_MAX_NEAREST_GAP_SECONDS = 1.0;
// The same limit for a word attached through a chain.
inline constexpr double ATTRIBUTED_CONTEXT_RECOVERY_GAP_SECONDS = 3.0;
// Largest silence between two words of a chain, and between two words of one utterance.
inline constexpr double ATTRIBUTED_WORD_CHAIN_GAP_SECONDS = 1.5;
inline constexpr double ATTRIBUTED_GROUP_GAP_SECONDS = ATTRIBUTED_WORD_CHAIN_GAP_SECONDS;
// Longest utterance, from its first word's start to its last word's end.
inline constexpr double ATTRIBUTED_MAX_GROUP_DURATION_SECONDS = 30.0;

// At least one turn, 0 < duration <= 300 s, and every turn references its stretch of a file.
bool should_use_attributed_media(const std::vector<core::SpeakerTurn>& turns, std::optional<double> duration_seconds);
// At least one turn, a finite duration above 300 s, and every turn references its stretch.
bool should_use_attributed_chunks(const std::vector<core::SpeakerTurn>& turns, std::optional<double> duration_seconds);

// The validated view of a turn list that references one audio file.
struct AttributedMediaContext {
    std::vector<core::SpeakerTurn> turns{};
    std::string audio_path{};
    double duration_seconds = 0.0;
    // The conversation time of the file's second 0.
    double timeline_origin = 0.0;
};

// Raises std::invalid_argument, in this order of checks: a turn without its path or times; turns
// naming different paths (as written); a time that is not finite or not 0 <= start <= end; origins
// (started_at - audio_start_seconds) further apart than one sample (at least 0.0001 s); a duration
// (the given one, else the largest audio end) that is not finite or negative; turns ending more
// than that tolerance after the duration. No turns are an invalid argument too.
AttributedMediaContext attributed_media_context(const std::vector<core::SpeakerTurn>& turns,
                                                std::optional<double> duration_seconds);

// One word on its way to a result: seconds on the file's clock, the text with its leading blank,
// the position of its turn in the context's list.
struct AttributedTextPiece {
    double started_at = 0.0;
    double ended_at = 0.0;
    std::string text{};
    std::optional<std::size_t> turn_index{};
    bool operator==(const AttributedTextPiece&) const = default;
};

// The turn with the greatest overlap with [started_at, ended_at], then the nearest, then the
// first; none when it does not overlap and lies more than `max_gap_seconds` away.
std::optional<std::size_t> nearest_speaker_turn_index(const std::vector<core::SpeakerTurn>& turns, double started_at,
                                                      double ended_at,
                                                      double max_gap_seconds = ATTRIBUTED_MAX_NEAREST_GAP_SECONDS);

// Pieces without a turn take their neighbour's when the silence to it is at most 1.5 s and that
// turn is also their own nearest within 3.0 s: a backward pass, then a forward one, each seeing
// what it has attached so far.
std::vector<AttributedTextPiece> recover_connected_unattributed_pieces(const std::vector<core::SpeakerTurn>& turns,
                                                                       std::vector<AttributedTextPiece> pieces);

// One result per utterance, in word order. The transcript is validated first and must reference
// the turns' file (compared in absolute form with links resolved); std::invalid_argument
// otherwise. No turns or no words give no results.
std::vector<core::TranscriptionResult> attribute_timed_media(const std::vector<core::SpeakerTurn>& turns,
                                                             const TimedWordTranscript& transcript);

// The turns' file decoded whole into timed words by Whisper (for the context's duration) and
// attributed to them. No turns give no results; WordTimestampsUnavailable passes on, for the
// caller's per-turn fallback.
std::vector<core::TranscriptionResult> transcribe_attributed_media(const std::vector<core::SpeakerTurn>& turns,
                                                                   WhisperModel& model,
                                                                   std::optional<double> duration_seconds = std::nullopt);

// A live batch's turns referenced to its WAV at `audio_path`: each keeps its order, its times
// relative to the batch start are clamped into the batch, and it gets the path and that stretch.
// Answers the turns and the batch's length in seconds. Raises std::invalid_argument for a rate
// that is not positive, PCM of incomplete samples, a turn of another source or sample rate, and
// turn times that are not finite or end before they start.
std::pair<std::vector<core::SpeakerTurn>, double> reference_live_batch_turns(const core::AudioBatch& batch,
                                                                             const std::vector<core::SpeakerTurn>& turns,
                                                                             const std::string& audio_path);

}  // namespace tindrel::recognition
