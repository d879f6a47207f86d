#pragma once

// The process's one speaker model and the throttled log of its failures. The model is loaded on
// first need and kept for the life of the process; a failed load is remembered and raised again
// at once for MODEL_LOAD_RETRY_SECONDS, after which the next request tries again.

#include <exception>
#include <filesystem>
#include <memory>

#include "speakers/internal/speaker_model.h"

namespace tindrel::speakers::internal {

// The folder under the data directory that holds the downloaded model file.
std::filesystem::path speaker_model_folder();

// Where the model file is: TINDREL_SPEAKER_MODEL_PATH (trimmed, a leading "~" read as the home
// folder), which must name an existing file ("WeSpeaker ONNX model was not found: PATH"
// otherwise); else the file in speaker_model_folder() when it is there; else that file downloaded
// from the hub (which changes the process environment: proxy spellings, transfer tuning).
std::filesystem::path resolve_speaker_model_path();

// The loaded model. Threads that ask while it loads (or downloads) wait. Throws the load's error;
// each failed attempt logs the warning "WeSpeaker voiceprint unavailable: ...".
std::shared_ptr<const SpeakerModel> shared_speaker_model();

// Logs the warning "WeSpeaker inference failed: ..." with the error's trace, unless one was
// logged less than INFERENCE_ERROR_LOG_INTERVAL_SECONDS ago.
void log_inference_error(const std::exception_ptr& error) noexcept;

// Seconds on the process's monotonic clock (the steady clock unless a test replaced it).
double monotonic_seconds();

namespace testing {

using MonotonicClock = double (*)();
// Replaces the clock the model holder and the log throttle read; nullptr puts the steady clock back.
void set_monotonic_clock(MonotonicClock clock);

// Forgets the loaded model, the last load failure and the last logged inference failure, as a
// new process would start.
void reset_shared_speaker_model();

}  // namespace testing

}  // namespace tindrel::speakers::internal
