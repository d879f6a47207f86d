#pragma once

// The Parakeet runner: recognises a mono 16 kHz 16-bit WAV with the outside NeMo-Speech program
// and returns the same timed-word transcript as the Whisper path. The source is cut into the
// windows of one or two decode candidates, one NeMo-Speech process transcribes all of them, and
// the candidate with the most words wins. A batch decodes many whole WAVs in one process, so the
// model is loaded once. Every decode is atomic: whatever is wrong, nothing of it is returned and
// a ParakeetTranscriptionError (or, when cancelled, a ParakeetCancelledError) says why.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "acquisition/parakeet_runtime.h"
#include "core/errors.h"
#include "recognition/timed_words.h"

namespace tindrel::recognition {

inline constexpr const char* PARAKEET_BACKEND_ID = "nemo-speech";
// Longest source for which the "auto" profile tries two candidates.
inline constexpr double PARAKEET_SHORT_MEDIA_SECONDS = 300.0;
// Core of the short windows; also the longest source "auto" decodes as one piece.
inline constexpr double PARAKEET_SHORT_CORE_SECONDS = 29.0;
inline constexpr double PARAKEET_LONG_CORE_SECONDS = 59.0;
inline constexpr double PARAKEET_CONTEXT_SECONDS = 0.5;
inline constexpr double PARAKEET_DEFAULT_TIMEOUT_SECONDS = 3600.0;
// How far before its window's start a word may begin, and how far past its end it may end.
inline constexpr double PARAKEET_TIMESTAMP_TOLERANCE_SECONDS = 0.05;
inline constexpr double PARAKEET_TERMINAL_OVERRUN_SECONDS = 0.5;

// Base of every failed Parakeet decode.
class ParakeetTranscriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The source WAV, a duration, the profile, a batch item or the runtime's identity is invalid.
class ParakeetInputError : public ParakeetTranscriptionError {
public:
    using ParakeetTranscriptionError::ParakeetTranscriptionError;
};

// NeMo-Speech or its model file is missing, cannot start, or exited with a non-zero status.
class ParakeetProcessError : public ParakeetTranscriptionError {
public:
    explicit ParakeetProcessError(const std::string& message, std::optional<int> return_code = std::nullopt,
                                  std::string stderr_tail = {})
        : ParakeetTranscriptionError(message), return_code(return_code), stderr_text(std::move(stderr_tail)) {}

    std::optional<int> return_code;
    std::string stderr_text;  // the tail of the program's error output
};

// NeMo-Speech ran longer than the time limit.
class ParakeetTimeoutError : public ParakeetProcessError {
public:
    explicit ParakeetTimeoutError(const std::string& message) : ParakeetProcessError(message) {}
};

// The output set or an output file is missing, ambiguous, malformed or carries unsafe word times.
class ParakeetOutputError : public ParakeetTranscriptionError {
public:
    using ParakeetTranscriptionError::ParakeetTranscriptionError;
};

// The caller cancelled. One exception cannot be two std::runtime_error objects at once, so this
// is the program's cancellation (what callers test first to tell it from a failure), not a
// ParakeetTranscriptionError.
class ParakeetCancelledError : public core::CancelledError {
public:
    using core::CancelledError::CancelledError;
};

struct ParakeetBatchInput {
    std::string key;  // non-empty and unique within the batch; the result is keyed by it
    std::string audio_path;
    std::optional<double> duration_seconds{};  // the length the caller expects
};

struct ParakeetDecodeOutcome {
    TimedWordTranscript transcript{};
    std::string profile{};             // the resolved profile
    std::string selected_candidate{};  // "whole_file", "chunks_29_0_5" or "chunks_59_0_5"
    std::map<std::string, int> candidate_word_counts{};  // words holding a letter or digit
    double elapsed_seconds = 0.0;  // monotonic, from just before the working folder was made
    std::string runtime_backend{};
    std::string runtime_version{};
    std::string model_revision{};
};

using ParakeetCancellation = std::function<bool()>;
// Called with (0, total) before NeMo-Speech starts and (total, total) once its output is parsed.
using ParakeetProgress = std::function<void(int completed, int total)>;

struct ParakeetDecodeOptions {
    // The length the caller expects; it must match the WAV's within 0.05 s, whose own is used.
    std::optional<double> duration_seconds{};
    // "auto" (also when absent or blank), "short_single", "short_dual", "whole_file",
    // "chunks_29_0_5" or "chunks_59_0_5"; trimmed and case-folded first.
    std::optional<std::string> profile = std::string("auto");
    double timeout_seconds = PARAKEET_DEFAULT_TIMEOUT_SECONDS;
    ParakeetCancellation cancellation_check{};
    ParakeetProgress progress_callback{};
};

// Without a runtime the decode takes the one acquisition::resolve_parakeet_runtime answers, at the
// point where it would check a given one (after the source, the time limit and the profile);
// that resolution's failure passes unchanged.
ParakeetDecodeOutcome decode_parakeet_timed_media_with_details(
    const std::string& audio_path, const std::optional<acquisition::ParakeetRuntime>& runtime = std::nullopt,
    const ParakeetDecodeOptions& options = {});

TimedWordTranscript decode_parakeet_timed_media(
    const std::string& audio_path, const std::optional<acquisition::ParakeetRuntime>& runtime = std::nullopt,
    const ParakeetDecodeOptions& options = {});

struct ParakeetBatchOptions {
    double timeout_seconds = PARAKEET_DEFAULT_TIMEOUT_SECONDS;
    ParakeetCancellation cancellation_check{};
    ParakeetProgress progress_callback{};
};

// Each item's transcript by its key, all from one NeMo-Speech process; no items: nothing starts.
// Without a runtime it is resolved as for one decode, after the items and the time limit.
std::map<std::string, TimedWordTranscript> decode_parakeet_timed_media_batch(
    const std::vector<ParakeetBatchInput>& inputs,
    const std::optional<acquisition::ParakeetRuntime>& runtime = std::nullopt,
    const ParakeetBatchOptions& options = {});

}  // namespace tindrel::recognition
