#pragma once

// Recognition away from the window: a pool of fresh worker processes of the "recognition" kind
// (recognition_worker_jobs.h), one event queue on which all their jobs report, and one cancel
// event per cancellable job. The window holds one service at a time, calls start, the submits,
// cancel_attributed_chunks, drain_events on its timer and stop(false, true), and replaces a
// stopped service by a new one.
//
// How the pieces are realised in this program:
// - The event queue is the pool's one queue for all its workers: a job's events travel over its
//   worker's pipe and the worker's reader thread puts them on the queue, which this process
//   drains. A new pool brings a new queue, so events of an earlier pool are never returned.
// - A cancel event is the pool's cancellation of one job: setting it drops the job while it waits
//   and sets its cancel flag once it runs, which the job sees through its cancellation check.
//   Jobs without a cancel event are given no check.
// - The futures are TranscriptionFutures settled by the pool's job completions, on a thread of
//   the pool; the service forgets a job's cancel event before its future completes.
// - The queue and the cancel events stay usable until the last worker has ended, with no server
//   process of their own: the shut-down routine (internal/service_pool_shutdown.h) keeps the
//   pool, which serves both, for as long as its workers run.
//
// One re-entrant lock guards the pool, the queue and the cancel events. Job completions take it
// on the pool's threads, so the pool is shut down, and events are set, only outside it.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "recognition/recognition_jobs.h"
#include "recognition/recognition_worker_jobs.h"
#include "recognition/runtime.h"
#include "recognition/transcription_future.h"

namespace tindrel::recognition {

// A submit when the pool could not come up, and a job whose worker could not be started.
inline constexpr const char* EXECUTOR_NOT_STARTED_MESSAGE = "Transcription executor did not start.";

// What the window gives a service; the defaults are those of a plain Parakeet service.
struct TranscriptionServiceSettings {
    core::RecognitionModel model{};
    // When given, the model's device, compute type and index are taken from it.
    std::optional<WhisperRuntime> runtime{};
    // Absent or 0: the worker policy's count for the model and runtime.
    std::optional<int> max_workers{};
    std::string download_route = "auto";
    std::string download_profile = "maximum";
    // The Whisper model folder or the Parakeet model file given to every job.
    std::optional<std::filesystem::path> model_path{};
    bool live_mode = false;
};

// The worker program behind the pool; tests name their own program and kind.
struct TranscriptionWorkerOptions {
    std::string kind = RECOGNITION_WORKER_KIND;
    // This program when absent.
    std::optional<std::filesystem::path> executable{};
    // Where the workers' own temporary folders are made (and stale ones swept); the temporary
    // folder when absent.
    std::optional<std::filesystem::path> temporary_folder_parent{};
};

class TranscriptionService {
public:
    // Stores the settings and fixes the worker count; starts nothing.
    explicit TranscriptionService(TranscriptionServiceSettings settings = {}, TranscriptionWorkerOptions worker = {});
    // A forced stop when still started.
    ~TranscriptionService();
    TranscriptionService(const TranscriptionService&) = delete;
    TranscriptionService& operator=(const TranscriptionService&) = delete;

    const std::string& model_size() const;
    bool live_mode() const;
    // 1 in live mode and on CUDA; else the given count when above 0, else the worker policy's.
    int max_workers() const;
    const std::string& download_route() const;
    const std::string& download_profile() const;
    std::optional<std::filesystem::path> model_path() const;

    // Jobs submitted after a change use the new values (the window writes them after a preload).
    std::string device() const;
    std::string compute_type() const;
    int device_index() const;
    WhisperRuntime runtime() const;
    void set_device(std::string device);
    void set_compute_type(std::string compute_type);
    void set_device_index(int device_index);
    void set_runtime(WhisperRuntime runtime);

    // The decoding threads each worker uses: the cores divided by max_workers (1 to 8).
    int decode_threads() const;

    // True while the service has a pool.
    bool started() const;
    // Makes the pool and its queue when there are none; worker processes start as jobs arrive.
    // Each worker gets a temporary folder of its own, in which its recorded audio lies and which
    // goes when the worker ends, however it ends; a start first removes the folders that workers
    // of ended processes left behind. A pool that cannot be made is logged and leaves the service
    // not started.
    void start();

    // Each starts the service, raises std::runtime_error EXECUTOR_NOT_STARTED_MESSAGE when it has
    // no pool, and submits one job with the service's current model id, device, compute type,
    // index and model path. A broken pool (a worker died) raises core::BrokenPoolError at once.
    // The futures fail with the job's own error, core::CancelledError when the job was dropped
    // before it started, core::BrokenPoolError when its worker died or was stopped by force.
    //
    // A Parakeet service gives submit (with a job id), submit_turn, submit_live_attributed and
    // submit_attributed_media a cancel event, which only stop sets.
    TranscriptionFuture<BatchTranscription> submit(const core::AudioBatch& batch,
                                                   std::optional<std::int64_t> dialog_id = std::nullopt,
                                                   std::optional<std::string> job_id = std::nullopt);
    TranscriptionFuture<std::vector<core::SpeakerTurn>> submit_batch_analysis(const core::AudioBatch& batch,
                                                                              std::int64_t dialog_id,
                                                                              const std::string& job_id);
    TranscriptionFuture<core::TranscriptionResult> submit_turn(const core::SpeakerTurn& turn, std::int64_t dialog_id,
                                                               const std::string& job_id, const TurnJobPlace& place);
    TranscriptionFuture<std::vector<core::TranscriptionResult>> submit_live_attributed(
        const core::AudioBatch& batch, const std::vector<core::SpeakerTurn>& turns, std::int64_t dialog_id,
        const std::string& job_id, const std::string& label = "");
    TranscriptionFuture<std::vector<core::TranscriptionResult>> submit_attributed_media(
        const std::vector<core::SpeakerTurn>& turns, std::int64_t dialog_id, const std::string& job_id,
        const std::string& label = "", std::optional<double> duration_seconds = std::nullopt);
    // Always with a chunk cancel event, registered under the job id in place of an earlier one.
    TranscriptionFuture<std::vector<core::TranscriptionResult>> submit_attributed_chunks(
        const std::vector<core::SpeakerTurn>& turns, std::int64_t dialog_id, const std::string& job_id,
        const std::string& label = "", std::optional<double> duration_seconds = std::nullopt,
        double core_seconds = 28.0, double context_seconds = 1.0);
    // A non-empty path becomes the service's model path first. The future's runtime is the one
    // the worker loaded, which stays warm in that worker.
    TranscriptionFuture<WhisperRuntime> submit_model_preload(
        const std::optional<std::filesystem::path>& model_path = std::nullopt);

    // Sets the chunk job's cancel event: it stops after its current window. False when the job
    // id has no chunk job, or when the event cannot be set (it is then forgotten).
    bool cancel_attributed_chunks(const std::string& job_id);

    // Every event now on the queue, in queue order, without waiting; empty when not started. An
    // event that cannot be read ends the drain. Never raises.
    std::vector<RecognitionEvent> drain_events();

    // Sets every cancel event and forgets the pool, the queue and the events (a later submit
    // starts afresh), then shuts the pool down as internal/service_pool_shutdown.h says. Does
    // nothing when not started. The window calls stop(false, true).
    void stop(bool wait = true, bool force = false);

    // For logs and tests: the process ids of the pool's workers now, and the cancel events held
    // for a job id.
    std::vector<pid_t> worker_pids() const;
    std::size_t parakeet_cancel_event_count(const std::string& job_id) const;
    bool has_chunk_cancel_event(const std::string& job_id) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tindrel::recognition
