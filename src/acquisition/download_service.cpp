/*
 * Runs one model download at a time in a worker process and turns the worker's messages into
 * events that the caller collects by polling. start() normalizes the request, adds a remembered
 * route and submits the job; the service then learns how it is going only in poll_events(), which
 * drains the queue, restarts a silent download over HTTP or reports a dead worker. A result, a
 * failure or a cancel drops the worker, and that frees the service for the next start(). Each
 * service guards its state with its own mutex, while remembered routes are shared by the whole
 * process under another.
 */
#include "acquisition/download_service.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "acquisition/internal/worker_messages.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/wall_clock.h"
#include "core/worker/worker_process.h"

namespace tindrel::acquisition {

namespace {

using Clock = std::chrono::steady_clock;
using core::worker::Message;

// The worker's job within its own process: one per worker, started fresh for every download.
constexpr std::uint64_t WORKER_JOB_ID = 1;
// One budget for two waits in report_dead_worker(): first for the exit status, then for a last
// message.
constexpr std::chrono::milliseconds LAST_MESSAGE_WAIT{250};
// How long a cancelled worker may take to exit by itself before it is terminated.
constexpr std::chrono::milliseconds CANCEL_GRACE{1500};
constexpr std::chrono::milliseconds TERMINATE_GRACE{2000};
// The fallback text names the default stall time whatever the service's own is.
constexpr const char* FALLBACK_DETAIL = "Xet не передавал данные 120 секунд; продолжаю через HTTP Range";

// The last route per hub endpoint that a download of this process took, for every service.
struct SharedRouteCache {
    // Needed besides each service's own mutex_, because two services polled on different threads
    // reach the same map.
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, Clock::time_point>> routes;
};

SharedRouteCache& shared_route_cache() {
    static SharedRouteCache cache;
    return cache;
}

void remember_route(const std::string& endpoint, const std::string& route) {
    SharedRouteCache& cache = shared_route_cache();
    std::lock_guard lock(cache.mutex);
    // Every report of a route restarts its age, so the 1800 seconds run from the last report and
    // not from the start of the download.
    cache.routes[endpoint] = {route, Clock::now()};
}

std::optional<std::string> remembered_route(const std::string& endpoint) {
    SharedRouteCache& cache = shared_route_cache();
    std::lock_guard lock(cache.mutex);
    const auto found = cache.routes.find(endpoint);
    if (found == cache.routes.end()) return std::nullopt;
    const std::chrono::duration<double> age = Clock::now() - found->second.second;
    // An expired entry stays in the map and is merely ignored until the next report for that
    // endpoint overwrites it.
    if (age.count() >= ROUTE_CACHE_SECONDS) return std::nullopt;
    return found->second.first;
}

// A missing field and one that is not a string both give empty text, which lets callers put their
// own default in its place.
std::string text_field(const Message& message, const char* name) {
    const auto found = message.find(name);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void log(spdlog::level::level_enum level, const std::string& text) {
    core::log_quietly(level, text);
}

}  // namespace

// Everything one service knows about its job. A non-null worker means that a job is running, and
// worker and events are set and dropped together. The public methods lock mutex_ before they use
// it; the methods here take no lock.
struct ModelDownloadService::State {
    double stall_seconds = XET_STALL_SECONDS;
    DownloadWorkerOptions worker_options;
    // Held from the start of a job until its end; its queue goes with it.
    std::unique_ptr<core::worker::WorkerProcess> worker;
    std::shared_ptr<core::worker::WorkerEventQueue> events;
    // Kept after the job has ended.
    std::optional<ModelDownloadRequest> request;
    Clock::time_point last_byte_progress = Clock::now();
    // Starts at -1 so that a first report of 0 bytes already counts as a change.
    std::int64_t last_downloaded_bytes = -1;
    // Set once a job has been restarted over HTTP. It also switches the stall check off, so a job
    // is restarted at most once.
    bool force_http = false;

    void start_worker();
    void end_job();
    // Takes queued messages without waiting until the queue is empty or one ended the job.
    void drain(std::vector<DownloadEvent>& out);
    void handle(const Message& message, std::vector<DownloadEvent>& out);
    bool stalled() const;
    void restart_over_http(std::vector<DownloadEvent>& out);
    void report_dead_worker(std::vector<DownloadEvent>& out);
};

// The members are assigned only after the job has been submitted, so an exception on the way
// leaves no worker behind and the service is not busy.
void ModelDownloadService::State::start_worker() {
    if (!request) throw std::runtime_error("Download request is missing");
    core::worker::WorkerOptions options;
    options.kind = DOWNLOAD_WORKER_KIND;
    if (worker_options.executable) options.executable = *worker_options.executable;
    // Each worker gets a fresh queue, so messages of a terminated worker cannot be taken for those
    // of its successor.
    options.events = std::make_shared<core::worker::WorkerEventQueue>();
    options.stop_grace = TERMINATE_GRACE;
    auto started = std::make_unique<core::worker::WorkerProcess>(options);
    const Message args{{"request", internal::to_message(*request)}, {"force_http", force_http}};
    const std::string job_id = request->job_id;
    // Moving the unique_ptr into the member below does not move the object, so this pointer stays
    // valid for the callback.
    core::worker::WorkerProcess* process = started.get();
    // The job's own end, which comes after all its messages. The worker is then told to end (not
    // sooner: a worker that hears of its end before it has taken its job does not run it). A lost
    // worker is reported by the dead-worker rule instead.
    started->submit(WORKER_JOB_ID, worker_options.job, args, {},
                    [process, job_id](std::exception_ptr error, core::worker::Parcel) {
                        process->request_stop();
                        if (!error) return;
                        try {
                            std::rethrow_exception(error);
                        } catch (const core::BrokenPoolError&) {
                        } catch (const std::exception& e) {
                            log(spdlog::level::err,
                                "model download worker job failed job_id=" + job_id + ": " + e.what());
                        }
                    });
    events = options.events;
    worker = std::move(started);
    // The stall clock runs from here, so the time the worker needs to get going counts as silence
    // too.
    last_byte_progress = Clock::now();
    last_downloaded_bytes = -1;
    log(spdlog::level::info, "model download worker started job_id=" + request->job_id +
                                 " kind=" + request->model_kind + " repo=" + request->repo_id +
                                 (force_http ? " force_http" : ""));
}

void ModelDownloadService::State::end_job() {
    // Dropping the handle closes the channel and stops whatever is left in the background.
    worker.reset();
    events.reset();
}

void ModelDownloadService::State::drain(std::vector<DownloadEvent>& out) {
    // Checked again on each round, since handle() may end the job and reset the queue; messages
    // behind the one that ended it are dropped.
    while (events) {
        auto event = events->try_pop();
        if (!event) return;
        handle(event->event, out);
    }
}

void ModelDownloadService::State::handle(const Message& message, std::vector<DownloadEvent>& out) {
    const std::string type = message.is_object() ? text_field(message, "type") : std::string();
    try {
        if (type == internal::message_type::PROGRESS) {
            auto progress = internal::record_from_message<ModelDownloadProgress>(message.at("payload"));
            // A "cache" route says nothing about the network and is not remembered.
            if (progress.route && (*progress.route == ROUTE_PROXY || *progress.route == ROUTE_DIRECT))
                remember_route(request->endpoint, *progress.route);
            // Any change restarts the stall clock, even a drop in the count. A record that repeats
            // the count, or has none, is still passed on but leaves the clock running.
            if (progress.downloaded_bytes && *progress.downloaded_bytes != last_downloaded_bytes) {
                last_downloaded_bytes = *progress.downloaded_bytes;
                last_byte_progress = Clock::now();
            }
            out.emplace_back(std::move(progress));
        } else if (type == internal::message_type::RESULT) {
            // The payload is converted before the job ends: if that throws, the worker is kept and
            // its end is noticed by a later poll.
            out.emplace_back(internal::record_from_message<ModelDownloadResult>(message.at("payload")));
            end_job();
        } else if (type == internal::message_type::CANCELLED) {
            const std::string text = text_field(message, "message");
            out.emplace_back(DownloadFailure{text.empty() ? "Загрузка остановлена" : text, true});
            end_job();
        } else if (type == internal::message_type::ERROR) {
            const std::string text = text_field(message, "message");
            log(spdlog::level::err,
                "model download worker failed: " + text + "\n" + text_field(message, "traceback"));
            out.emplace_back(DownloadFailure{text.empty() ? "Ошибка загрузки модели" : text, false});
            end_job();
        }
    } catch (const std::exception& error) {
        // A message this service cannot read counts as none; the worker's end is still seen.
        log(spdlog::level::warn, "ignored a model download message of type '" + type + "': " + error.what());
    }
}

// A dead worker is not stalled; it is left to report_dead_worker(). With the default limit, 120
// seconds without a changed byte count are enough.
bool ModelDownloadService::State::stalled() const {
    const std::chrono::duration<double> quiet = Clock::now() - last_byte_progress;
    return worker && worker->alive() && !force_http && quiet.count() >= stall_seconds;
}

void ModelDownloadService::State::restart_over_http(std::vector<DownloadEvent>& out) {
    log(spdlog::level::warn,
        "model download made no byte progress; restarting over HTTP job_id=" + request->job_id);
    // The old worker has to go first, because its successor receives the same request and so the
    // same destination.
    worker->terminate(TERMINATE_GRACE);
    end_job();
    // Must precede start_worker(), which copies the flag into the job's arguments.
    force_http = true;
    try {
        start_worker();
    } catch (const std::exception& error) {
        // This poll is the caller of the restart: it hears of the failure, and the job is over.
        log(spdlog::level::err, std::string("model download worker could not be restarted: ") + error.what());
        out.emplace_back(DownloadFailure{error.what(), false});
        return;
    }
    // Goes straight to the caller, not through handle(), so it touches neither the stall clock nor
    // the remembered routes.
    ModelDownloadProgress fallback;
    fallback.job_id = request->job_id;
    fallback.model_kind = request->model_kind;
    fallback.stage = "fallback";
    fallback.engine = std::string(ENGINE_HTTP);
    fallback.retry_count = 1;
    fallback.detail = FALLBACK_DETAIL;
    fallback.updated_at = core::wall_clock_seconds();
    out.emplace_back(std::move(fallback));
}

// The process may be gone while its last message is still on its way, so the queue gets a final
// chance before a failure is reported. If that message does not end the job, the worker stays set
// and a later poll comes back here.
void ModelDownloadService::State::report_dead_worker(std::vector<DownloadEvent>& out) {
    const auto deadline = Clock::now() + LAST_MESSAGE_WAIT;
    const std::optional<core::ExitStatus> status = worker->process().wait_for(LAST_MESSAGE_WAIT);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // If the exit status took 100 ms, 150 ms remain for the message; an overrun is clamped to
    // zero.
    if (auto last = events->pop_for(std::max(left, std::chrono::milliseconds::zero()))) {
        handle(last->event, out);
        drain(out);
        return;
    }
    // An exit status that did not arrive in time is treated like code 0 and gives the text without
    // a number.
    const int code = status ? status->returncode() : 0;
    out.emplace_back(DownloadFailure{code != 0 ? "Download worker завершился с кодом " + std::to_string(code)
                                               : std::string("Download worker завершился без результата"),
                                     false});
    log(spdlog::level::err, "model download worker ended without a result job_id=" + request->job_id +
                                (status ? " (" + status->describe() + ")" : std::string()));
    end_job();
}

ModelDownloadService::ModelDownloadService(double stall_seconds, DownloadWorkerOptions worker)
    : state_(std::make_unique<State>()) {
    state_->stall_seconds = stall_seconds;
    state_->worker_options = std::move(worker);
}

ModelDownloadService::~ModelDownloadService() = default;

bool ModelDownloadService::busy() const {
    std::lock_guard lock(mutex_);
    // Stays true after the worker has died, until a poll or a cancel ends the job; active() asks
    // about the process itself.
    return state_->worker != nullptr;
}

bool ModelDownloadService::active() const {
    std::lock_guard lock(mutex_);
    return state_->worker && state_->worker->alive();
}

std::optional<pid_t> ModelDownloadService::worker_pid() const {
    std::lock_guard lock(mutex_);
    if (!state_->worker) return std::nullopt;
    return state_->worker->pid();
}

void ModelDownloadService::start(const ModelDownloadRequest& request) {
    std::lock_guard lock(mutex_);
    State& state = *state_;
    // Comes before any change, so a refused start leaves the running job's request intact.
    if (state.worker) throw std::runtime_error("Другая модель уже скачивается.");
    ModelDownloadRequest normal = request.normalized();
    if (normal.route_policy == ROUTE_AUTO) {
        // Replaces a hint the caller gave. The lookup uses the normalized endpoint, the same key
        // handle() stores under, so a trailing slash makes no difference.
        if (auto route = remembered_route(normal.endpoint)) normal.route_hint = *route;
    }
    state.request = std::move(normal);
    state.force_http = false;
    state.start_worker();
}

std::vector<DownloadEvent> ModelDownloadService::poll_events() {
    std::lock_guard lock(mutex_);
    State& state = *state_;
    std::vector<DownloadEvent> out;
    // Draining comes first so that byte reports already queued move the stall clock; otherwise a
    // caller that polls rarely would cause needless restarts.
    state.drain(out);
    if (state.stalled()) state.restart_over_http(out);
    // Waits for a poll that has nothing else to deliver: if a worker reports progress and then
    // crashes, one poll returns the progress and a later one the failure.
    if (state.worker && !state.worker->alive() && out.empty()) state.report_dead_worker(out);
    return out;
}

// Blocks the caller and holds the lock while the worker winds down. Messages still queued are
// discarded, so poll_events() delivers no event for this cancel.
void ModelDownloadService::cancel(const std::optional<std::string>& job_id) {
    std::lock_guard lock(mutex_);
    State& state = *state_;
    if (!state.worker) return;
    // Keeps a late cancel meant for an earlier job from stopping the current one.
    if (job_id && *job_id != state.request->job_id) return;
    try {
        state.worker->cancel(WORKER_JOB_ID);
    } catch (const std::exception&) {
        // The worker has ended already.
    }
    if (!state.worker->process().wait_for(CANCEL_GRACE)) state.worker->terminate(TERMINATE_GRACE);
    state.end_job();
    log(spdlog::level::info, "model download cancelled job_id=" + state.request->job_id);
}

void ModelDownloadService::close() {
    // Without an id this stops whatever job is running and does nothing when idle. cancel() takes
    // the lock itself, so it must not be held here.
    cancel();
}

void forget_shared_routes() {
    SharedRouteCache& cache = shared_route_cache();
    std::lock_guard lock(cache.mutex);
    cache.routes.clear();
}

}  // namespace tindrel::acquisition
