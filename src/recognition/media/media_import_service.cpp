/*
 * Runs media analyses in a worker process and watches them from this one. A request is written to
 * a JSON message and read back in the worker by run_analysis_job; the analysis returns as JSON
 * too, while its events arrive on a separate queue. Each submitted job gets a thread that waits
 * for its future, removes the import WAV file when no analysis came, and then calls the callback.
 * The pool must therefore end before the watcher, whose destructor joins those threads.
 */
#include "recognition/media/media_import_service.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/logging.h"
#include "core/process_folder.h"
#include "core/record_codec.h"
#include "core/worker_folder.h"
#include "recognition/internal/service_job_codec.h"
#include "recognition/media/audio_extraction.h"

namespace tindrel::recognition {

namespace fs = std::filesystem;
using core::worker::Message;

namespace {

// The kind in the name of this process's folder of import WAV files.
constexpr std::string_view IMPORT_AUDIO_FOLDER_KIND = "import";

// An absent value leaves no key, which the reading side takes as absent too.
template <typename Value>
void put_optional(Message& out, const char* name, const std::optional<Value>& value) {
    if (value) out[name] = *value;
}

// Runs in the worker process. The two lambdas tie the analysis to its job: events go out through
// the context as they occur, and the context is asked about cancellation whenever the analysis
// checks.
core::worker::Parcel run_analysis_job(const Message& arguments, core::worker::JobContext& context) {
    const MediaAnalysisRequest request = media_analysis_request_from(arguments);
    const EventSink events = [&context](const RecognitionEvent& event) {
        context.emit(internal::encode_event(event));
    };
    const MediaFileAnalysis analysis =
        analyze_media_file(request, events, [&context] { return context.cancelled(); });
    core::RecordJson result;
    core::to_json(result, analysis);
    return result;
}

}  // namespace

void register_media_import_jobs(core::worker::JobRegistry& registry) {
    registry.add(MEDIA_ANALYSIS_JOB, run_analysis_job);
}

Message media_analysis_arguments(const MediaAnalysisRequest& request) {
    Message out = Message::object();
    out["media_path"] = request.media_path.string();
    out["relative_path"] = request.relative_path;
    out["timeline_started_at"] = request.timeline_started_at;
    out["timeline_offset_seconds"] = request.timeline_offset_seconds;
    put_optional(out, "job_id", request.job_id);
    put_optional(out, "dialog_id", request.dialog_id);
    put_optional(out, "file_index", request.file_index);
    put_optional(out, "diarization_backend", request.diarization_backend);
    if (request.audio_plan) core::to_json(out["audio_plan"], *request.audio_plan);
    if (request.audio_file) out["audio_file"] = request.audio_file->string();
    return out;
}

// Keys must match those of media_analysis_arguments. For the optional texts and the plan, a
// missing key and a null one both read as absent.
MediaAnalysisRequest media_analysis_request_from(const Message& arguments) {
    const auto optional_text = [&](const char* name) -> std::optional<std::string> {
        if (!arguments.contains(name) || arguments[name].is_null()) return std::nullopt;
        return internal::text_arg(arguments, name);
    };
    MediaAnalysisRequest request{
        .media_path = internal::text_arg(arguments, "media_path"),
        .relative_path = internal::text_arg(arguments, "relative_path"),
        .timeline_started_at = internal::number_arg(arguments, "timeline_started_at"),
        .timeline_offset_seconds = internal::number_arg(arguments, "timeline_offset_seconds"),
        .job_id = optional_text("job_id"),
        .dialog_id = internal::optional_integer_arg(arguments, "dialog_id"),
        .file_index = internal::optional_integer_arg(arguments, "file_index"),
        .diarization_backend = optional_text("diarization_backend"),
    };
    if (const auto plan = arguments.find("audio_plan"); plan != arguments.end() && !plan->is_null()) {
        request.audio_plan = plan->get<core::AudioExtractionPlan>();
    }
    if (auto file = optional_text("audio_file")) request.audio_file = std::move(*file);
    return request;
}

// Blocks until the job ends and needs valid() to be true. Each call decodes the shared result
// anew, so copies and repeated calls get records of their own.
MediaFileAnalysis MediaAnalysisFuture::get() const {
    return result_.get().value.get<MediaFileAnalysis>();
}

// Holds one thread per job. watches_ has no lock, so watch and the destructor belong to the
// service's thread; the job threads do not touch the list and signal their end through their
// `finished` flag.
class MediaImportService::JobWatcher {
public:
    JobWatcher() = default;
    JobWatcher(const JobWatcher&) = delete;
    JobWatcher& operator=(const JobWatcher&) = delete;
    // Every job's future has completed once its pool is gone, so this returns.
    ~JobWatcher() {
        for (Watch& watch : watches_) watch.thread.join();
    }

    void watch(MediaAnalysisFuture job, internal::OwnedTemporaryFile file, MediaAnalysisDone done) {
        forget_finished();
        auto finished = std::make_shared<std::atomic<bool>>(false);
        // release() moves the duty to remove the WAV file from the owner object to this thread's
        // path.
        std::thread thread(core::logged_thread(
            "media-import-job", [job = std::move(job), path = file.release(), done = std::move(done), finished] {
                bool analysed = false;
                try {
                    // Waits for the job and also decodes its result, so a result that cannot be
                    // decoded counts as no analysis.
                    job.get();
                    analysed = true;
                } catch (...) {
                    // No analysis: the file is nobody else's.
                }
                // An analysis removed the file itself or handed it on with its turns.
                if (!analysed && !path.empty()) {
                    std::error_code ignored;
                    fs::remove(path, ignored);
                }
                if (done) {
                    try {
                        done(job);
                    } catch (const std::exception& error) {
                        core::log_quietly(spdlog::level::err,
                                          std::string("a media analysis callback failed: ") + error.what());
                    }
                }
                // Set last, so that joining a finished thread does not wait for the callback.
                finished->store(true);
            }));
        watches_.push_back({std::move(thread), std::move(finished)});
    }

private:
    struct Watch {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void forget_finished() {
        std::erase_if(watches_, [](Watch& watch) {
            if (!watch.finished->load()) return false;
            // A std::thread must be joined before it is destroyed, else the program terminates.
            watch.thread.join();
            return true;
        });
    }

    std::vector<Watch> watches_;
};

MediaImportService::MediaImportService(MediaImportServiceOptions options)
    : model(std::move(options.model)),
      runtime(std::move(options.runtime)),
      diarization_backend(std::move(options.diarization_backend)),
      worker_options_(std::move(options.worker)),
      watcher_(std::make_unique<JobWatcher>()) {
    if (runtime) model = on_runtime(std::move(model), *runtime);
}

MediaImportService::~MediaImportService() {
    // The current pool is stopped and the retired ones dropped while watcher_ still exists; it is
    // destroyed afterwards and joins threads that wait for these pools' futures.
    stop(false, true);
    retired_.clear();
}

void MediaImportService::start() {
    if (pool_) return;
    core::sweep_stale_worker_folders(worker_options_.temporary_folder_parent);
    auto events = std::make_shared<core::worker::WorkerEventQueue>();
    core::worker::PoolOptions options;
    options.worker.kind = MEDIA_IMPORT_WORKER_KIND;
    options.worker.executable = worker_options_.executable;
    options.worker.set_environment = worker_options_.set_environment;
    options.worker.events = events;
    options.worker.private_temporary_folder = true;
    options.worker.temporary_folder_parent = worker_options_.temporary_folder_parent;
    options.max_workers = 1;
    options.forced_stop_grace = std::chrono::milliseconds(1000);
    // The members are set only after the pool has been made, so an exception leaves the service
    // not started and start can be called again.
    pool_ = std::make_unique<core::worker::WorkerPool>(std::move(options));
    events_ = std::move(events);
}

MediaAnalysisFuture MediaImportService::submit_analysis(MediaAnalysisRequest request, MediaAnalysisDone done) {
    start();
    if (!pool_) throw std::runtime_error("Media import executor did not start.");
    request.relative_path = fs::path(request.relative_path).generic_string();
    // This holds when the service's value is absent too: it clears the request's and leaves the
    // choice to the worker's environment variable or "auto".
    request.diarization_backend = diarization_backend;
    internal::OwnedTemporaryFile file;
    try {
        file = create_import_wav(core::process_temporary_folder(IMPORT_AUDIO_FOLDER_KIND,
                                                                worker_options_.temporary_folder_parent));
        request.audio_file = file.path();
    } catch (const fs::filesystem_error& error) {
        // The worker tries again and reports the failure with the file.
        core::log_quietly(spdlog::level::warn, std::string("could not make an import WAV file: ") + error.what());
        // Without a path the worker makes its own WAV file, and the watcher, given an empty owner,
        // has nothing to remove.
        request.audio_file.reset();
    }
    // `file` still owns the WAV here, so a submit that throws leaves no file behind.
    core::worker::SubmittedJob job = pool_->submit(MEDIA_ANALYSIS_JOB, media_analysis_arguments(request));
    const MediaAnalysisFuture analysis(job.id, job.result.share());
    watcher_->watch(analysis, std::move(file), std::move(done));
    return analysis;
}

std::vector<RecognitionEvent> MediaImportService::drain_events() {
    std::vector<RecognitionEvent> drained;
    if (!events_) return drained;
    try {
        while (auto event = events_->try_pop()) {
            // The inner try skips one unreadable event and goes on with the next.
            try {
                drained.push_back(internal::decode_event(event->event));
            } catch (const std::exception& error) {
                core::log_quietly(spdlog::level::warn,
                                  std::string("ignored a media import event that could not be read: ") + error.what());
            }
        }
    } catch (const std::exception&) {
        // Whatever ends the taking ends the drain; what was taken so far is returned.
    }
    return drained;
}

void MediaImportService::stop(bool wait, bool force) {
    if (!pool_) return;
    pool_->stop(wait, force);
    // A pool told to finish in the background must stay alive for its running job, so it is kept;
    // in the other cases the reset below destroys it. Events not yet drained are no longer
    // reachable through the service once events_ is reset.
    if (!wait && !force) retired_.push_back(std::move(pool_));
    pool_.reset();
    events_.reset();
}

std::vector<pid_t> MediaImportService::worker_pids() const {
    if (!pool_) return {};
    return pool_->worker_pids();
}

}  // namespace tindrel::recognition
