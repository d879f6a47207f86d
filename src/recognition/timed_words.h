#pragma once

// Timed-word transcripts: every recognised word of one audio file with its start and end on the
// file's own clock, and the whole-file decode that makes one from a Whisper model with strict word
// times. Word attribution gives these words to speaker turns; the windowed decode
// (timed_windows.h) and the Parakeet runner build the same records.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recognition/whisper_engine.h"

namespace tindrel::recognition {

// Beam size of every Whisper recognition call.
inline constexpr std::int64_t TRANSCRIPTION_BEAM_SIZE = 2;
// Longest allowed decode window: core plus both context sides.
inline constexpr double MAX_TIMED_MEDIA_CHUNK_SECONDS = 30.0;
inline constexpr double DEFAULT_TIMED_MEDIA_CORE_SECONDS = 28.0;
inline constexpr double DEFAULT_TIMED_MEDIA_CONTEXT_SECONDS = 1.0;
// Look-back of the seam de-duplication.
inline constexpr double TIMED_MEDIA_SEAM_DEDUP_SECONDS = 0.2;
// How far a word time may lie outside the decoded audio before the decode is refused.
inline constexpr double TIMED_MEDIA_WORD_TIMESTAMP_TOLERANCE_SECONDS = 0.05;

inline constexpr int TIMED_WORD_TRANSCRIPT_SCHEMA_VERSION = 1;

// One recognised word; the text keeps its leading blank, since word texts are later joined
// without a separator.
struct TimedWordToken {
    double started_at = 0.0;
    double ended_at = 0.0;
    std::string text{};
    bool operator==(const TimedWordToken&) const = default;
};

struct TimedWordTranscript {
    std::string audio_path{};
    double duration_seconds = 0.0;  // the file's length as the caller stated it
    std::vector<TimedWordToken> words{};
    double recognized_at = 0.0;  // wall-clock seconds since the epoch, when the decode finished
    std::optional<std::string> language{};
    std::optional<double> language_probability{};
    int schema_version = TIMED_WORD_TRANSCRIPT_SCHEMA_VERSION;

    // Validates first, then the mapping form: schema_version, audio_path, duration_seconds,
    // recognized_at, language, language_probability (null when absent) and words (started_at,
    // ended_at, text each), in this order.
    nlohmann::ordered_json to_dict() const;
    bool operator==(const TimedWordTranscript&) const = default;
};

// The transcript's invariants; a violation throws std::invalid_argument naming the first one.
// Word order is not among them.
void validate_timed_word_transcript(const TimedWordTranscript& transcript);

// The recogniser cannot give safe word times for this audio; callers fall back to recognising
// each speaker turn on its own.
class WordTimestampsUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Calls model.transcribe on a copy of the options; when the engine refuses an option with a
// WhisperArgumentError, the first of `optional` (in their order) that is still set and whose name
// occurs anywhere in the error's text is dropped and the call repeated. An argument error naming
// no such option propagates unchanged.
WhisperTranscription transcribe_with_optional_arguments(WhisperModel& model, const WhisperInput& audio,
                                                        WhisperOptions options,
                                                        const std::vector<WhisperOption>& optional);

// One whole-file decode with strict word times: every voiced segment must carry timed words
// inside the decoded audio (0.05 s of tolerance, then clamped), or WordTimestampsUnavailable is
// raised. A blank path, a duration that is not finite or is negative, and a language probability
// outside 0..1 are std::invalid_argument.
TimedWordTranscript decode_timed_media(const std::string& audio_path, WhisperModel& model, double duration_seconds);

}  // namespace tindrel::recognition
