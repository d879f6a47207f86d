#pragma once

// One model download at a time in a worker process of its own, so the window never blocks on the
// network and a hung transfer can be killed. The owner polls for records; the service restarts a
// download that moved no byte for the stall time over ranged HTTP, reports a worker that died
// without a word, and remembers per hub endpoint which route worked last.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acquisition/download_records.h"
#include "core/worker/job_registry.h"

namespace tindrel::acquisition {

// The worker kind and job that run a download.
inline constexpr const char* DOWNLOAD_WORKER_KIND = "model-download";
inline constexpr const char* DOWNLOAD_JOB = "download_model";
// Registers the download job; the program's entry point calls it for DOWNLOAD_WORKER_KIND.
void register_download_jobs(core::worker::JobRegistry& registry);

// What a download job runs: download_model_request in the program.
using DownloadFunction =
    std::function<ModelDownloadResult(const ModelDownloadRequest& request, const ProgressCallback& progress,
                                      const CancelEvent& cancel_event, bool force_http)>;
// A worker job that runs `download` with the arguments {"request": {...}, "force_http": bool}: a
// "progress" event for every record, then exactly one "result", "cancelled" or "error" event. The
// job's cancel flag is the download's cancel event.
core::worker::JobFunction download_job(DownloadFunction download);

// A download that ended without a result: cancelled (DownloadCancelled's text) or failed.
struct DownloadFailure {
    std::string message;
    bool cancelled = false;
};
using DownloadEvent = std::variant<ModelDownloadProgress, ModelDownloadResult, DownloadFailure>;

struct DownloadWorkerOptions {
    // The program whose worker runs the download; this program itself when absent.
    std::optional<std::string> executable;
    // The job the worker runs (tests may name a scripted one their worker program serves).
    std::string job = DOWNLOAD_JOB;
};

class ModelDownloadService {
public:
    explicit ModelDownloadService(double stall_seconds = XET_STALL_SECONDS, DownloadWorkerOptions worker = {});
    ~ModelDownloadService();
    ModelDownloadService(const ModelDownloadService&) = delete;
    ModelDownloadService& operator=(const ModelDownloadService&) = delete;

    // From start() until the job's end has been returned by poll_events() or cancel() ran.
    bool busy() const;
    // A worker exists and is still running.
    bool active() const;

    // Raises std::runtime_error "Другая модель уже скачивается." while busy.
    void start(const ModelDownloadRequest& request);
    // The records that arrived since the last poll, in order; never raises for a download failure.
    std::vector<DownloadEvent> poll_events();
    // Stops the running job (when no id is given, or it is the current request's); its
    // cancellation is not reported afterwards.
    void cancel(const std::optional<std::string>& job_id = std::nullopt);
    void close();

    // The process id of the current worker, while one is held.
    std::optional<pid_t> worker_pid() const;

private:
    struct State;
    mutable std::mutex mutex_;
    std::unique_ptr<State> state_;
};

// The route memory shared by every service of the process: endpoint -> (route, when).
void forget_shared_routes();  // for tests that need a process without remembered routes

}  // namespace tindrel::acquisition
