#pragma once

// Several Whisper turns of one job recognised at once, one turn per task in a pool of fresh worker
// processes of this program, as many as the memory-safe worker policy allows for the model and
// device (never more than the turns). With one worker the turns run in order in this process.
// The pool's processes send no events; only the job that owns the pool reports.

#include <memory>
#include <vector>

#include "core/records.h"
#include "core/worker/job_registry.h"
#include "recognition/recognition_jobs.h"
#include "recognition/whisper_engine.h"

namespace tindrel::recognition {

// The worker kind of the pool's processes, and the job each task runs.
inline constexpr const char* TURN_WORKER_KIND = "recognition-turn";
inline constexpr const char* TURN_JOB = "transcribe_turn";

// Registers TURN_JOB: one turn (its PCM travels as the payload) with the model id, device,
// compute type, index and model path given; Whisper loads the model into the worker's slot,
// Parakeet decodes the turn alone (the job's cancel flag stops NeMo-Speech).
void register_turn_jobs(core::worker::JobRegistry& registry);

// min(the worker count for the job's model and device without a user limit, the job's decoding
// threads when it has them, the turns). Each worker decodes with its share of those threads.
int nested_pool_worker_count(const RecognitionJobContext& context, std::size_t turn_count);

// The turns' results in turn order. In this process the given model (else the slot's) serves;
// in the pool the first failure in order of completion fails the job once every other task has
// ended, and the pool is closed before this returns.
std::vector<core::TranscriptionResult> parallel_transcribe_turns(const std::vector<core::SpeakerTurn>& turns,
                                                                 const RecognitionJobContext& context,
                                                                 std::shared_ptr<WhisperModel> model = nullptr);

}  // namespace tindrel::recognition
