#pragma once

// Recognition of speaker turns, the step every per-turn job is built from: one turn with a loaded
// Whisper model, many turns with Parakeet in one NeMo-Speech process, and a job's list of turns
// with its progress, per-turn results and, for several Whisper turns, a pool of worker processes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/parakeet_runtime.h"
#include "core/records.h"
#include "recognition/recognition_jobs.h"
#include "recognition/whisper_engine.h"

namespace tindrel::recognition {

// Language detected, no voice filter, the previous text kept, beam search of
// TRANSCRIPTION_BEAM_SIZE; the last two are dropped when the engine refuses them.
WhisperOptions turn_decoding_options();

// One turn through its temporary WAV (removed in every case): the voiced segments' texts, and the
// turn's times narrowed to its speech.
core::TranscriptionResult transcribe_turn(const core::SpeakerTurn& turn, WhisperModel& model);

// Every turn in one NeMo-Speech batch, one result per turn in their order. The runtime is the
// given one, else the job's verified runtime for `model_path`. The runner's errors pass unchanged;
// a batch without one transcript per turn is a ParakeetOutputError. No turns start nothing.
std::vector<core::TranscriptionResult> transcribe_parakeet_turns(
    const std::vector<core::SpeakerTurn>& turns, const std::optional<std::filesystem::path>& model_path = std::nullopt,
    const CancellationCheck& cancellation_check = {},
    const std::optional<acquisition::ParakeetRuntime>& runtime = std::nullopt);

// Where a list of turns belongs, for its events.
struct TurnListPlace {
    core::ProcessingKind kind = core::ProcessingKind::live_batch;
    std::string label{};
    std::optional<std::int64_t> file_index{};
};

// A job's turns recognised in order: "transcribing" progress from 45 to 95, a TranscribedTurnResult
// per turn when the context has a dialog id, then "done". Parakeet takes all turns in one batch;
// Whisper takes `model` (else the process's slot model) for one turn and the pool for several.
std::vector<core::TranscriptionResult> transcribe_turns(const std::vector<core::SpeakerTurn>& turns,
                                                        const RecognitionJobContext& context,
                                                        const TurnListPlace& place = {},
                                                        std::shared_ptr<WhisperModel> model = nullptr);

// The process's slot model for the job's model id, device, compute type, index and model path,
// decoding with the job's decode_threads when it has them.
std::shared_ptr<WhisperModel> load_job_model(const RecognitionJobContext& context);

// A job's check as the recognisers poll it: absent is never cancelled, and a check that throws
// counts as not cancelled.
CancellationCheck safe_cancellation_check(const CancellationCheck& cancelled);

}  // namespace tindrel::recognition
