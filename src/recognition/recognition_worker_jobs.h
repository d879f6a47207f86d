#pragma once

// The recognition jobs as a worker kind of this program: the jobs the transcription service
// submits, by name. Each registered job reads its arguments (audio PCM from the frame's payload),
// gives the job function a context whose event sink sends every event to the service's queue and
// whose cancellation check reads the job's cancel flag (only when the service made a cancel event
// for it), and sends the function's result back.

#include <functional>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/worker/job_registry.h"
#include "recognition/recognition_jobs.h"
#include "recognition/runtime.h"

namespace tindrel::recognition {

// The worker kind that serves the jobs; the program's entry point registers it.
inline constexpr const char* RECOGNITION_WORKER_KIND = "recognition";

namespace recognition_job {
inline constexpr const char* TRANSCRIBE_BATCH = "transcribe_batch";
inline constexpr const char* ANALYZE_BATCH = "analyze_batch_job";
inline constexpr const char* TRANSCRIBE_TURN = "transcribe_turn_job";
inline constexpr const char* TRANSCRIBE_LIVE_ATTRIBUTED = "transcribe_live_attributed_job";
inline constexpr const char* TRANSCRIBE_ATTRIBUTED_MEDIA = "transcribe_attributed_media_job";
inline constexpr const char* TRANSCRIBE_ATTRIBUTED_CHUNKS = "transcribe_attributed_chunks_job";
inline constexpr const char* PRELOAD_MODEL = "preload_model_job";
}  // namespace recognition_job

// What each job runs, given its own arguments and the job context. A member left empty leaves
// its job unregistered.
struct RecognitionJobFunctions {
    std::function<BatchTranscription(const core::AudioBatch& batch, const RecognitionJobContext& context)>
        transcribe_batch{};
    std::function<std::vector<core::SpeakerTurn>(const core::AudioBatch& batch, const RecognitionJobContext& context)>
        analyze_batch{};
    std::function<core::TranscriptionResult(const core::SpeakerTurn& turn, const TurnJobPlace& place,
                                            const RecognitionJobContext& context)>
        transcribe_turn{};
    std::function<std::vector<core::TranscriptionResult>(const core::AudioBatch& batch,
                                                         const std::vector<core::SpeakerTurn>& turns,
                                                         const std::string& label, const RecognitionJobContext& context)>
        transcribe_live_attributed{};
    std::function<std::vector<core::TranscriptionResult>(const std::vector<core::SpeakerTurn>& turns,
                                                         const std::string& label,
                                                         std::optional<double> duration_seconds,
                                                         const RecognitionJobContext& context)>
        transcribe_attributed_media{};
    std::function<std::vector<core::TranscriptionResult>(
        const std::vector<core::SpeakerTurn>& turns, const std::string& label, std::optional<double> duration_seconds,
        double core_seconds, double context_seconds, const RecognitionJobContext& context)>
        transcribe_attributed_chunks{};
    // The context's events carry the ModelLoadProgress records.
    std::function<WhisperRuntime(const std::string& download_route, const std::string& download_profile,
                                 const RecognitionJobContext& context)>
        preload_model{};
};

// The program's job functions (recognition_jobs.h, model_loading.h).
RecognitionJobFunctions recognition_job_functions();

// Registers the program's jobs under their names.
void register_recognition_jobs(core::worker::JobRegistry& registry);
// Registers these functions under the jobs' names (tests give scripted ones).
void register_recognition_jobs(core::worker::JobRegistry& registry, const RecognitionJobFunctions& functions);

}  // namespace tindrel::recognition
