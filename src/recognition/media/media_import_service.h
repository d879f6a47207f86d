#pragma once

// The media import service: one worker process of this program, started fresh, that analyses one
// media file at a time (analyze_media_file) in submission order, and the event queue through
// which the analyses' progress and speaker plans reach the window's processing drain.
//
// How the parts of a process pool with a queue manager map here: the pool is a core WorkerPool
// of exactly one worker; the manager's cross-process queue is the pool's event queue, which the
// worker fills over its pipe and the window drains in this process (so "the manager is gone"
// cannot happen: the queue lives as long as the started service). A future completes on the
// pool's reader thread. The service holds no lock: use it from one thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/worker/job_registry.h"
#include "core/worker/worker_pool.h"
#include "recognition/media/media_analysis.h"
#include "recognition/recognition_jobs.h"
#include "recognition/runtime.h"

namespace tindrel::recognition {

// The worker kind and job that analyse media files.
inline constexpr const char* MEDIA_IMPORT_WORKER_KIND = "media-import";
inline constexpr const char* MEDIA_ANALYSIS_JOB = "analyze_media_file";
// Registers the analysis job; the program's entry point calls it for MEDIA_IMPORT_WORKER_KIND.
void register_media_import_jobs(core::worker::JobRegistry& registry);

// The job's arguments as they cross the pipe (its events and result cross as the recognition
// jobs' do). Reading raises std::invalid_argument for a message that does not describe them.
core::worker::Message media_analysis_arguments(const MediaAnalysisRequest& request);
MediaAnalysisRequest media_analysis_request_from(const core::worker::Message& arguments);

// The analysis to come; copies share it.
class MediaAnalysisFuture {
public:
    MediaAnalysisFuture() = default;
    MediaAnalysisFuture(std::uint64_t id, std::shared_future<core::worker::Parcel> result)
        : id_(id), result_(std::move(result)) {}

    // The pool's id of the job.
    std::uint64_t id() const { return id_; }
    bool valid() const { return result_.valid(); }
    template <typename Rep, typename Period>
    std::future_status wait_for(std::chrono::duration<Rep, Period> timeout) const {
        return result_.wait_for(timeout);
    }
    // The analysis, or the job's error: the analysis's own (not a per-file failure, which is an
    // analysis with a warning), core::BrokenPoolError when the worker died or was stopped by
    // force, core::CancelledError when the job was dropped before it started.
    MediaFileAnalysis get() const;

private:
    std::uint64_t id_ = 0;
    std::shared_future<core::worker::Parcel> result_;
};

// Called once a job has ended, on a thread of the service (never the caller's), with the job's
// future, which is ready then. The window's callback only hands it on to its own thread.
using MediaAnalysisDone = std::function<void(const MediaAnalysisFuture& analysis)>;

// How the worker is started.
struct MediaImportWorkerOptions {
    // The program whose worker runs the analyses; this program itself when absent.
    std::optional<std::filesystem::path> executable{};
    std::map<std::string, std::string> set_environment{};
    // Where the worker's own temporary folder is made (and stale ones swept); the temporary
    // folder when absent.
    std::optional<std::filesystem::path> temporary_folder_parent{};
};

struct MediaImportServiceOptions {
    core::RecognitionModel model{};
    // When given, its device, compute type and index replace the model's.
    std::optional<WhisperRuntime> runtime{};
    // The window's setting, "community" or "legacy"; absent: the analysis decides.
    std::optional<std::string> diarization_backend{};
    MediaImportWorkerOptions worker{};
};

class MediaImportService {
public:
    explicit MediaImportService(MediaImportServiceOptions options = {});
    // A forced stop that returns at once.
    ~MediaImportService();
    MediaImportService(const MediaImportService&) = delete;
    MediaImportService& operator=(const MediaImportService&) = delete;

    // The recognition fields, which the window overwrites after a model preload; the analysis
    // itself needs none of them.
    core::RecognitionModel model;
    std::optional<WhisperRuntime> runtime;
    std::optional<std::string> diarization_backend;

    // Makes the pool and its event queue unless they exist (first removing the temporary folders
    // that workers and services of ended processes left behind). The worker itself starts with the first job,
    // with a temporary folder of its own that goes when it ends; a worker that cannot start fails
    // that job's future with core::worker::WorkerStartError.
    void start();
    bool started() const { return pool_ != nullptr; }

    // Queues the analysis (the service's diarization backend replaces the request's), starting
    // the service when needed; raises std::runtime_error "Media import executor did not start."
    // when there is no pool afterwards, and the pool's own error once it is broken. The import
    // WAV file of the job is made here, so that a job that ends without an analysis (its worker
    // killed, the pool stopped) leaves no file behind: this process removes it then, before
    // `done` is called. It lies in this process's own folder "tindrel-import-<pid>-XXXXXX" in the
    // worker folders' parent (core/process_folder.h): a kept file goes at the latest when this
    // process exits, or, when it is killed, at the next start of a service.
    MediaAnalysisFuture submit_analysis(MediaAnalysisRequest request, MediaAnalysisDone done = {});

    // The events queued so far, in order, without waiting; none before start or after stop.
    std::vector<RecognitionEvent> drain_events();

    // Nothing when not started. Jobs not yet started are cancelled. With `force` the worker is
    // terminated at once and killed 1 s later when it still runs (its job fails with
    // core::BrokenPoolError); without it, the running job ends first (waited for with `wait`;
    // without `wait` it finishes in the background while this service lives). The service then
    // forgets its pool and queue; a later start makes new ones.
    void stop(bool wait = true, bool force = false);

    // The process ids of the pool's workers (one at most).
    std::vector<pid_t> worker_pids() const;

private:
    // Waits for each job's end: removes its import WAV when it ended without an analysis, then
    // calls its `done`.
    class JobWatcher;

    MediaImportWorkerOptions worker_options_;
    std::unique_ptr<JobWatcher> watcher_;
    std::shared_ptr<core::worker::WorkerEventQueue> events_;
    std::unique_ptr<core::worker::WorkerPool> pool_;
    // Pools stopped without force and without waiting, kept until their running job has ended
    // or this service goes.
    std::vector<std::unique_ptr<core::worker::WorkerPool>> retired_;
};

}  // namespace tindrel::recognition
