/*
 * Checks and serialises timed-word transcripts, and makes one from a single model pass over a
 * whole file. decode_timed_media calls the model through a retry that gives up options the engine
 * refuses, turns each engine word into a token clamped to the file's length, and validates the
 * finished transcript. Two kinds of failure stay apart: std::invalid_argument for values that
 * break the transcript's rules, and WordTimestampsUnavailable for engine output without usable
 * word times. to_dict runs the same validation before it writes anything.
 */
#include "recognition/timed_words.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/text.h"
#include "core/wall_clock.h"

namespace tindrel::recognition {

namespace {

constexpr std::string_view PREFIX = "Timed-word transcript ";

bool is_blank(std::string_view text) {
    return core::strip_blanks(text).empty();
}

[[noreturn]] void refuse(const std::string& message) {
    throw std::invalid_argument(message);
}

// "Timed-word transcript {field} must be finite." for a value that is not.
void require_finite(double value, std::string_view field) {
    if (!std::isfinite(value)) refuse(std::string(PREFIX) + std::string(field) + " must be finite.");
}

void require_duration(double duration_seconds) {
    require_finite(duration_seconds, "duration_seconds");
    // Finiteness has to be tested first: a NaN compares false with everything and would pass this
    // test as a valid duration.
    if (duration_seconds < 0.0) refuse(std::string(PREFIX) + "duration cannot be negative.");
}

void require_audio_path(const std::string& audio_path) {
    if (is_blank(audio_path)) refuse(std::string(PREFIX) + "audio_path must be a non-empty string.");
}

void require_probability_finite(const std::optional<double>& probability) {
    if (probability) require_finite(*probability, "language_probability");
}

// Expects a duration that has already been validated. The bounds rule is 0 <= start <= end <=
// duration, so a word of zero length is allowed; in a 10 s file 9.8 to 10.0 passes and 9.8 to
// 10.01 does not, because the tolerance for engine times is not applied here.
void validate_word(const TimedWordToken& word, std::size_t index, double duration_seconds) {
    const std::string field = "word[" + std::to_string(index) + "].";
    require_finite(word.started_at, field + "started_at");
    require_finite(word.ended_at, field + "ended_at");
    const std::string name = std::string(PREFIX) + "word " + std::to_string(index);
    if (word.started_at < 0.0 || word.ended_at < word.started_at || word.ended_at > duration_seconds) {
        refuse(name + " has invalid bounds.");
    }
    if (is_blank(word.text)) refuse(name + " has empty text.");
}

// A word time from the engine, checked against the decoded audio [0, duration].
double checked_word_time(const std::optional<double>& value) {
    // Only presence and finiteness are tested here; timed_word compares the value with the
    // duration.
    if (!value) throw WordTimestampsUnavailable("Whisper returned a word without timestamps.");
    if (!std::isfinite(*value)) throw WordTimestampsUnavailable("Whisper returned an invalid word timestamp.");
    return *value;
}

TimedWordToken timed_word(const WhisperWord& word, double duration_seconds) {
    const double start = checked_word_time(word.start);
    const double end = checked_word_time(word.end);
    if (end < start) throw WordTimestampsUnavailable("Whisper returned an invalid word timestamp.");
    constexpr double tolerance = TIMED_MEDIA_WORD_TIMESTAMP_TOLERANCE_SECONDS;
    // With a duration of 10 s, an end of 10.04 is accepted and becomes 10.0, while 10.06 is
    // refused; a start of -0.03 becomes 0.0.
    const auto outside = [&](double t) { return t < -tolerance || t > duration_seconds + tolerance; };
    if (outside(start) || outside(end)) {
        throw WordTimestampsUnavailable("Whisper returned a word timestamp outside the decoded audio window.");
    }
    const double clamped_start = std::clamp(start, 0.0, duration_seconds);
    // The clamped start is the lower limit for the end, which keeps the order. A word from 10.02
    // to 10.04 in a 10 s file ends up as 10.0 to 10.0, which validate_word still accepts.
    return {clamped_start, std::clamp(end, clamped_start, duration_seconds), word.word};
}

}  // namespace

void validate_timed_word_transcript(const TimedWordTranscript& transcript) {
    if (transcript.schema_version != TIMED_WORD_TRANSCRIPT_SCHEMA_VERSION) {
        refuse("Unsupported timed-word transcript schema: " + std::to_string(transcript.schema_version) + ".");
    }
    require_audio_path(transcript.audio_path);
    // The duration is checked before the words because their bounds are compared with it.
    require_duration(transcript.duration_seconds);
    require_finite(transcript.recognized_at, "recognized_at");
    if (transcript.recognized_at < 0.0) refuse(std::string(PREFIX) + "recognized_at cannot be negative.");
    require_probability_finite(transcript.language_probability);
    if (transcript.language_probability &&
        (*transcript.language_probability < 0.0 || *transcript.language_probability > 1.0)) {
        refuse(std::string(PREFIX) + "language_probability must be between 0 and 1.");
    }
    for (std::size_t i = 0; i < transcript.words.size(); ++i) {
        validate_word(transcript.words[i], i, transcript.duration_seconds);
    }
}

nlohmann::ordered_json TimedWordTranscript::to_dict() const {
    validate_timed_word_transcript(*this);
    nlohmann::ordered_json out;
    out["schema_version"] = schema_version;
    out["audio_path"] = audio_path;
    out["duration_seconds"] = duration_seconds;
    out["recognized_at"] = recognized_at;
    out["language"] = language ? nlohmann::ordered_json(*language) : nlohmann::ordered_json(nullptr);
    out["language_probability"] =
        language_probability ? nlohmann::ordered_json(*language_probability) : nlohmann::ordered_json(nullptr);
    // The reference into the object stays usable because no key is added after this one;
    // ordered_json keeps its members in a vector, and a further insertion could move them.
    auto& listed = out["words"] = nlohmann::ordered_json::array();
    for (const auto& word : words) {
        listed.push_back({{"started_at", word.started_at}, {"ended_at", word.ended_at}, {"text", word.text}});
    }
    return out;
}

WhisperTranscription transcribe_with_optional_arguments(WhisperModel& model, const WhisperInput& audio,
                                                        WhisperOptions options,
                                                        const std::vector<WhisperOption>& optional) {
    // Each retry needs an option that is still set, and that option is then dropped, so the loop
    // makes at most one call more than there are optional entries.
    while (true) {
        try {
            return model.transcribe(audio, options);
        } catch (const WhisperArgumentError& error) {
            // The engine names the option it refuses in its message; the first optional one still
            // set that the message names goes, and the call is made again.
            const std::string_view text = error.what();
            const auto rejected = std::find_if(optional.begin(), optional.end(), [&](WhisperOption option) {
                return has_option(options, option) &&
                       text.find(whisper_option_name(option)) != std::string_view::npos;
            });
            // A bare throw passes on the original exception object with its type and text.
            if (rejected == optional.end()) throw;
            drop_option(options, *rejected);
        }
    }
}

TimedWordTranscript decode_timed_media(const std::string& audio_path, WhisperModel& model, double duration_seconds) {
    require_audio_path(audio_path);
    require_duration(duration_seconds);

    const WhisperOptions options{.language = std::nullopt,  // detected
                                 .vad_filter = false,
                                 .condition_on_previous_text = true,
                                 .beam_size = TRANSCRIPTION_BEAM_SIZE,
                                 .word_timestamps = true};
    // The language and the VAD setting are not in the list, so a refusal that names only one of
    // those propagates. If word_timestamps itself is dropped and the segments come back without
    // words, the first voiced one raises WordTimestampsUnavailable below.
    const WhisperTranscription result = transcribe_with_optional_arguments(
        model, std::filesystem::path(audio_path), options,
        {WhisperOption::word_timestamps, WhisperOption::condition_on_previous_text,
         WhisperOption::beam_size});

    TimedWordTranscript transcript{.audio_path = audio_path, .duration_seconds = duration_seconds};
    for (const WhisperSegment& segment : result.segments) {
        const bool voiced = !is_blank(segment.text);
        if (!segment.words || segment.words->empty()) {
            if (voiced) throw WordTimestampsUnavailable("Whisper did not return word timestamps for a voiced segment.");
            // A segment with neither text nor words, such as silence, is skipped without an error.
            continue;
        }
        // Blank words are left out, so the count before the loop shows whether this segment added
        // anything. A segment with the text "hello" and only blank words adds none and is refused.
        const std::size_t before = transcript.words.size();
        for (const WhisperWord& word : *segment.words) {
            if (is_blank(word.word)) continue;
            transcript.words.push_back(timed_word(word, duration_seconds));
        }
        if (transcript.words.size() == before && voiced) {
            throw WordTimestampsUnavailable("Whisper returned voiced text without usable timed words.");
        }
    }
    transcript.language = result.info.language;
    require_probability_finite(result.info.language_probability);
    transcript.language_probability = result.info.language_probability;
    transcript.recognized_at = core::wall_clock_seconds();
    validate_timed_word_transcript(transcript);
    return transcript;
}

}  // namespace tindrel::recognition
