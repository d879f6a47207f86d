/*
 * Runs GGUF models in a process of their own and serves token counting and generation through it.
 * A call notes the operation generation, resolves the model file, gets a process with the right
 * settings, sends one command and reads events until an answer, an error or a cancel. The
 * lifecycle_ mutex guards the current link, its key and the generation number. Each link's queue
 * carries the process's events and the markers that wake a waiting reader. Detaching a process and
 * stopping it are separate steps, so close() can return while another thread ends the process.
 */
#include "summaries/builtin_service.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "acquisition/network_environment.h"
#include "core/errors.h"
#include "core/lenient.h"
#include "core/logging.h"
#include "core/memory_probe.h"
#include "core/paths.h"
#include "core/random_id.h"
#include "core/text.h"
#include "core/worker/worker_process.h"
#include "recognition/hub_settings.h"
#include "summaries/builtin_model_files.h"
#include "summaries/context_budget.h"
#include "summaries/model_worker_protocol.h"
#include "summaries/output_checks.h"
#include "summaries/summary_errors.h"

namespace tindrel::summaries {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using core::worker::Message;

// The serve job's id within its own worker (one job per process).
constexpr std::uint64_t SERVE_JOB_ID = 1;
// Queue entries that are no event of the process: its channel ended, or the backend let go of it.
constexpr std::uint64_t CHANNEL_ENDED = std::numeric_limits<std::uint64_t>::max();
// Both markers sit at the top of the id range, far from SERVE_JOB_ID, so the job id alone tells a
// marker from an event of the process.
constexpr std::uint64_t LINK_CLOSED = CHANNEL_ENDED - 1;
// How long a process whose channel has ended may take to be reaped before it is stopped.
constexpr std::chrono::milliseconds REAP_WAIT{2000};

core::worker::WorkerEvent marker_event(std::uint64_t marker) {
    core::worker::WorkerEvent event;
    event.job_id = marker;
    return event;
}

constexpr const char* DOWNLOAD_STOPPED = "Загрузка AI-модели остановлена; прогресс сохранён.";
constexpr const char* DOWNLOAD_FAILED =
    "Не удалось скачать GGUF через Xet или возобновляемый HTTP. Прогресс сохранён; можно повторить позже или "
    "выбрать внешний .gguf.";
constexpr const char* NOT_STARTED = "LLM worker не запущен.";

void log(spdlog::level::level_enum level, const std::string& text) {
    core::log_quietly(level, text);
}

// A missing or null field reads as an empty string, and a value of another type as its JSON text,
// so the number 5 gives "5". The replace handler keeps invalid UTF-8 inside such a value from
// making dump() throw.
std::string text_of(const Message& event, const char* key) {
    const auto found = event.find(key);
    if (found == event.end() || found->is_null()) return {};
    if (found->is_string()) return found->get<std::string>();
    return found->dump(-1, ' ', false, Message::error_handler_t::replace);
}

std::optional<long long> whole_of(const Message& event, const char* key) {
    const auto found = event.find(key);
    if (found == event.end()) return std::nullopt;
    return core::int_or_none(*found);
}

bool is_fatal_exit(int code) {
    return std::find(SUMMARY_FATAL_WORKER_EXIT_CODES.begin(), SUMMARY_FATAL_WORKER_EXIT_CODES.end(), code) !=
           SUMMARY_FATAL_WORKER_EXIT_CODES.end();
}

// The four sampling values and the stop list of a generation, each with its default.
double option_number(const GenerationOptions& options, const char* key, double fallback) {
    // Options that are not an object count as having no keys. A null or a value of another type
    // also gives the fallback: a temperature of "0.5" written as a string is not parsed.
    const auto found = options.is_object() ? options.find(key) : options.end();
    if (!options.is_object() || found == options.end() || found->is_null()) return fallback;
    if (found->is_number()) return found->get<double>();
    return fallback;
}

// Unlike option_number(), this leaves the conversion to core::int_or_none and takes the fallback
// when that yields nothing.
long long option_whole(const GenerationOptions& options, const char* key, long long fallback) {
    const auto found = options.is_object() ? options.find(key) : options.end();
    if (!options.is_object() || found == options.end() || found->is_null()) return fallback;
    return core::int_or_none(*found).value_or(fallback);
}

// A missing, null, empty-string or empty-array "stop" gives the default texts, so an empty list
// does not switch the stops off. Another value is passed on in the form it came in.
Message stop_list(const GenerationOptions& options) {
    if (options.is_object()) {
        const auto found = options.find("stop");
        if (found != options.end() && !found->is_null() && !(found->is_array() && found->empty()) &&
            !(found->is_string() && found->get<std::string>().empty())) {
            return *found;
        }
    }
    Message stops = Message::array();
    for (const auto stop : SUMMARY_DEFAULT_STOP_TEXTS) stops.push_back(std::string(stop));
    return stops;
}

}  // namespace

// One model process and the queue its events arrive on. The queue outlives the process handle, so
// a thread that waits on it notices when the backend lets go of the process (LINK_CLOSED) or the
// process's channel ends (CHANNEL_ENDED).
struct BuiltinGgufSummaryService::WorkerLink {
    std::shared_ptr<core::worker::WorkerEventQueue> events =
        std::make_shared<core::worker::WorkerEventQueue>();
    std::unique_ptr<core::worker::WorkerProcess> process;
    // Set by the reader when it takes the CHANNEL_ENDED marker from the queue, not at the moment
    // the channel ends. Both flags are atomic because they are read without lifecycle_ held.
    std::atomic<bool> ended{false};
    std::atomic<bool> closed{false};

    void close() {
        // The exchange lets one marker through however often close() is called. The flag is set
        // before the push and stays set, so a reader that did not get the marker itself can still
        // see that the link is closed.
        if (!closed.exchange(true)) events->push(marker_event(LINK_CLOSED));
    }
    // False as soon as the end of the channel has been read, even if the process has not been
    // reaped yet, so such a process is not picked for reuse.
    bool alive() const { return !ended.load() && process && process->alive(); }
};

// A stop running on a thread of its own, so that close() never waits.
struct BuiltinGgufSummaryService::DetachedStop {
    // Keeps the process handle alive for kill() while the stop is under way.
    std::shared_ptr<WorkerLink> link;
    std::mutex mutex;
    std::condition_variable changed;
    // Read and written under the mutex; the condition variable announces its change.
    bool finished = false;
    // Declared last, so it is destroyed, and with that joined, before the mutex and the condition
    // variable its thread uses.
    std::jthread thread;

    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return finished; });
    }
    // Returns whether the stop had finished by the deadline; it does not end anything itself.
    bool wait_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex);
        return changed.wait_until(lock, deadline, [this] { return finished; });
    }
    // Ends the process at once, whichever step its stop is at; the stop then finds it gone.
    void kill() {
        try {
            if (link && link->process) link->process->process().kill();
        } catch (const std::exception&) {
            // Already reaped by the stop itself.
        }
    }
    bool running() {
        std::lock_guard lock(mutex);
        return !finished;
    }
};

BuiltinGgufSummaryService::BuiltinGgufSummaryService(std::string device_mode, std::optional<int> device_index,
                                                     std::optional<std::string> model_root,
                                                     std::optional<std::string> local_model_path,
                                                     std::string download_route, std::string download_profile,
                                                     BuiltinModelOptions options)
    : device_mode_(std::move(device_mode)),
      device_index_(device_index),
      model_root_(model_root && !model_root->empty() ? fs::path(*model_root)
                                                     : core::data_dir() / "models" / "llm"),
      download_route_(std::move(download_route)),
      download_profile_(std::move(download_profile)),
      options_(std::move(options)) {
    // A path of nothing but blanks counts as no choice. Otherwise _external_model_path() would
    // throw for it instead of letting the search go on to the catalogue's files.
    if (local_model_path) {
        const std::string trimmed(core::strip_blanks(*local_model_path));
        if (!trimmed.empty()) local_model_path_ = trimmed;
    }
}

BuiltinGgufSummaryService::~BuiltinGgufSummaryService() {
    try {
        // This has to come first: it turns the current process into a detached stop, so that the
        // next call finds it in the list along with the older ones.
        close();
        // The stops run on threads that use this object, so they end here; a process that does not
        // heed its stop within one forced step is killed rather than waited for through every
        // step (up to 9 s on the thread that lets the backend go, the window's among them).
        finish_detached_stops(options_.forced_stop_step);
    } catch (...) {
        // A destructor does not throw; the process handles stop their children themselves.
    }
}

core::Environment& BuiltinGgufSummaryService::environment() const {
    return options_.environment != nullptr ? *options_.environment : core::process_environment();
}

bool BuiltinGgufSummaryService::offers(SummaryBackendOperation operation) const {
    return operation == SummaryBackendOperation::count_prompt_tokens_with_context ||
           operation == SummaryBackendOperation::cancel_download;
}

std::optional<pid_t> BuiltinGgufSummaryService::worker_pid() const {
    std::lock_guard lock(lifecycle_);
    if (!worker_ || !worker_->process) return std::nullopt;
    return worker_->process->pid();
}

// ---- cancellation ----

std::uint64_t BuiltinGgufSummaryService::current_generation() const {
    // raise_if_cancelled() reaches this lock from ensure_worker() and send_command() while they
    // already hold lifecycle_, so the mutex must let the thread that owns it lock it again.
    std::lock_guard lock(lifecycle_);
    return operation_generation_;
}

bool BuiltinGgufSummaryService::still_wanted(std::uint64_t generation) const {
    return !cancelled() && current_generation() == generation;
}

// Without a generation just the cancel flag is tested. With one, a call that outlived a
// reset_cancellation() is cancelled too.
void BuiltinGgufSummaryService::raise_if_cancelled(std::optional<std::uint64_t> generation) const {
    if (cancelled() || (generation && current_generation() != *generation)) throw SummaryCancelledError();
}

void BuiltinGgufSummaryService::reset_cancellation() {
    // The number changes under the lock that ensure_worker() and send_command() hold for their own
    // check. A call begun at generation 4 finds 5 here afterwards and ends as cancelled, even if
    // it missed the time when the flag was set.
    std::lock_guard lock(lifecycle_);
    ++operation_generation_;
    SummaryBackend::reset_cancellation();
}

void BuiltinGgufSummaryService::cancel_download() {
    // The download loop sees the flag at once (it waits on it) and cancels its service itself, so
    // the window's thread never waits for the service's own cancel time.
    SummaryBackend::close();
}

void BuiltinGgufSummaryService::close() {
    // The flag goes up before the link is detached. A call woken by the detached link then finds
    // the cancel and reports that, not a process that ended unexpectedly.
    SummaryBackend::close();
    cancel_download();
    std::shared_ptr<WorkerLink> link;
    {
        std::lock_guard lock(lifecycle_);
        // Detaching needs the lock, but the stop is handed on after it is released, so other calls
        // are not held up by it.
        link = detach_locked();
    }
    if (link) stop_later(std::move(link));
}

// ---- model resolution and download ----

void BuiltinGgufSummaryService::remember_path(const std::string& name, const std::string& path) {
    std::lock_guard lock(paths_mutex_);
    model_paths_[name] = path;
}

// Gives back a copy, which stays valid after the lock is released even if the entry is
// overwritten.
std::optional<std::string> BuiltinGgufSummaryService::remembered_path(const std::string& name) const {
    std::lock_guard lock(paths_mutex_);
    const auto found = model_paths_.find(name);
    if (found == model_paths_.end()) return std::nullopt;
    return found->second;
}

// Absent means that no file was chosen. A chosen file that is missing or has another extension
// throws, so the service does not quietly go on with a different model than the user picked.
std::optional<std::string> BuiltinGgufSummaryService::_external_model_path() const {
    if (!local_model_path_) return std::nullopt;
    if (!core::ascii_lower(*local_model_path_).ends_with(".gguf")) {
        throw std::runtime_error("Выбранный локальный файл AI-модели должен иметь расширение .gguf.");
    }
    const fs::path path = core::expand_user_absolute(*local_model_path_);
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        throw std::runtime_error("Локальный GGUF-файл не найден: " + *local_model_path_);
    return path.string();
}

std::optional<std::string> BuiltinGgufSummaryService::_find_local_model(
    const settings::SummaryModelSpec& spec) const {
    // The model folder goes first; the hub cache is searched when the folder yields no file.
    if (auto found = _find_model_in_folder(spec, model_root_)) return found;
    return _find_model_in_huggingface_cache(spec, environment());
}

void BuiltinGgufSummaryService::ensure_model(const std::string& model_name,
                                             const SummaryProgressCallback& progress) {
    // The generation is read once, at the start, and handed down. Reading it again in a later step
    // would hide a reset that happened in between.
    const std::uint64_t generation = current_generation();
    resolved_model(settings::summary_model_by_name(model_name), progress, generation);
}

// Tries the sources in order: the remembered path, the user's own file, a local copy, a download.
// Each find is checked for cancellation before it is remembered or reported, so a cancelled call
// changes no remembered path and sends no "ready" report.
std::string BuiltinGgufSummaryService::resolved_model(const settings::SummaryModelSpec& spec,
                                                      const SummaryProgressCallback& progress,
                                                      std::uint64_t generation) {
    raise_if_cancelled(generation);
    const auto ready = [&](const std::string& detail) {
        if (!progress) return;
        progress(SummaryProgress{.stage = "модель готова",
                                 .completed_units = 1,
                                 .total_units = 1,
                                 .percent = 100,
                                 .label = spec.label,
                                 .detail = detail});
    };
    const auto file_name = [](const std::string& path) { return fs::path(path).filename().string(); };
    // A remembered path is tested just for still being a regular file; the integrity check is not
    // repeated. If the file has gone, the search goes on with the other sources and the entry is
    // overwritten by what they find.
    if (const auto known = remembered_path(spec.name)) {
        std::error_code error;
        if (fs::is_regular_file(*known, error)) {
            raise_if_cancelled(generation);
            ready("GGUF уже проверен: " + file_name(*known));
            return *known;
        }
    }
    // The chosen file stands in for whichever catalogue entry is asked for, so the entry's size
    // and hash are not applied to it.
    if (const auto external = _external_model_path()) {
        raise_if_cancelled(generation);
        remember_path(spec.name, *external);
        ready("Внешний GGUF: " + file_name(*external));
        return *external;
    }
    if (const auto local = _find_local_model(spec)) {
        raise_if_cancelled(generation);
        remember_path(spec.name, *local);
        ready("GGUF уже скачан: " + file_name(*local));
        return *local;
    }
    const std::string downloaded = download_model(spec, progress, generation);
    raise_if_cancelled(generation);
    remember_path(spec.name, downloaded);
    return downloaded;
}

// Runs one download to its end on the calling thread, passing on progress as it polls. It returns
// the file's path, throws core::CancelledError for a stop, or throws the user's message with the
// cause nested inside.
std::string BuiltinGgufSummaryService::download_model(const settings::SummaryModelSpec& spec,
                                                      const SummaryProgressCallback& progress,
                                                      std::uint64_t generation) {
    raise_if_cancelled(generation);
    core::Environment& env = environment();
    acquisition::normalize_proxy_environment(env);
    const fs::path destination = model_root_ / spec.slug();
    fs::create_directories(destination);

    acquisition::ModelDownloadRequest request;
    request.job_id = "summary-" + spec.slug();
    request.model_kind = "summary:" + spec.name;
    request.repo_id = spec.gguf_repos.empty() ? std::string() : spec.gguf_repos.front();
    request.destination = destination.string();
    // A pinned name and the patterns exclude each other in the request: with a name, that one file
    // is asked for and no patterns are sent; without one, the patterns choose and ".gitattributes"
    // is the file probed.
    if (spec.manual_download_filename) request.filenames = {*spec.manual_download_filename};
    request.repo_candidates = spec.gguf_repos;
    if (!spec.manual_download_filename) request.filename_regexes = spec.gguf_file_patterns;
    request.probe_filename = spec.manual_download_filename.value_or(".gitattributes");
    // A "direct" mode from the environment overrides the route given to the constructor.
    request.route_policy = recognition::huggingface_download_mode(env) == "direct"
                               ? std::string(acquisition::ROUTE_DIRECT)
                               : download_route_;
    request.profile = download_profile_;
    request.token = acquisition::huggingface_token(env);
    request.revision = spec.gguf_revision;
    request.expected_sha256 = spec.gguf_sha256;
    if (spec.gguf_size_bytes) request.expected_size_bytes = *spec.gguf_size_bytes;

    auto service = std::make_unique<acquisition::ModelDownloadService>(acquisition::XET_STALL_SECONDS,
                                                                       options_.download);
    // Whatever the outcome, the service is closed (a running download is cancelled; its partial
    // file stays for the next attempt).
    struct CloseService {
        acquisition::ModelDownloadService& service;
        // Declared after the service pointer, so it runs while the service still exists. It
        // swallows exceptions because it may run while another one is already on its way, and a
        // second would end the program.
        ~CloseService() {
            try {
                service.close();
            } catch (...) {
            }
        }
    } close_service{*service};

    bool stopped = false;
    std::optional<acquisition::ModelDownloadResult> result;
    std::optional<std::string> failure;
    // Takes in all the events waiting at that moment. A failure marked as cancelled is noted as a
    // stop, so it does not reach the user as an error.
    const auto take_events = [&] {
        for (auto& event : service->poll_events()) {
            if (const auto* step = std::get_if<acquisition::ModelDownloadProgress>(&event)) {
                if (progress) progress(summary_download_progress(*step, spec.label));
            } else if (const auto* done = std::get_if<acquisition::ModelDownloadResult>(&event)) {
                result = *done;
            } else if (const auto* ended = std::get_if<acquisition::DownloadFailure>(&event)) {
                if (ended->cancelled)
                    stopped = true;
                else
                    failure = ended->message;
            }
        }
    };
    try {
        if (!still_wanted(generation)) throw SummaryCancelledError();
        service->start(request);
        while (service->busy() && !result && !failure && !stopped) {
            // Covers both a cancel and a newer generation. The service is told to cancel here, on
            // the downloading thread, as cancel_download() merely raises the flag.
            if (!still_wanted(generation)) {
                service->cancel();
                stopped = true;
                break;
            }
            take_events();
            // Waiting on the cancel flag instead of sleeping ends the pause at once on a cancel. A
            // changed generation alone is noticed after at most one poll interval.
            if (!result && !failure && !stopped && service->busy())
                cancelled_flag().wait_for(options_.download_poll);
        }
        // The service can finish between the last poll and the busy() test. Without this last read
        // its result would stay in the queue and the download would count as ended without one.
        if (!result && !failure && !stopped) take_events();
    } catch (const SummaryCancelledError&) {
        // Also reached when the progress callback throws this exception.
        stopped = true;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A result outranks a stop or a failure seen along the way. If the call was cancelled
    // meanwhile, resolved_model() throws right after this returns, before the path is remembered.
    if (result) return result->path;
    // Tested before the failure, so an error that arrives together with a cancel is told to the
    // user as a stop.
    if (stopped || !still_wanted(generation)) throw core::CancelledError(DOWNLOAD_STOPPED);
    const std::string cause = failure.value_or("the download ended without a result");
    log(spdlog::level::err, "summary model download failed job_id=" + request.job_id + ": " + cause);
    // std::throw_with_nested nests the exception being handled, so the cause is thrown and caught
    // first. The user's text then stays outside and the technical cause can be read from within.
    try {
        throw std::runtime_error(cause);
    } catch (...) {
        std::throw_with_nested(std::runtime_error(DOWNLOAD_FAILED));
    }
}

// ---- the model process ----

std::shared_ptr<BuiltinGgufSummaryService::WorkerLink> BuiltinGgufSummaryService::detach_locked(
    const std::shared_ptr<WorkerLink>& link) {
    // The caller must hold lifecycle_. With a link given, the current process is let go just when
    // it is that link, so a late failure of an old process cannot drop its successor. The result
    // is the detached link, or null when nothing was detached; detaching does not stop the
    // process.
    if (!worker_ || (link && worker_ != link)) return nullptr;
    std::shared_ptr<WorkerLink> detached = std::move(worker_);
    worker_.reset();
    worker_key_.reset();
    detached->close();
    return detached;
}

// Blocks until the process has ended or every step was tried: a polite request, then terminate(),
// then kill() if terminate() throws. Exceptions of these steps are logged and not passed on, so a
// caller can still throw its own error afterwards.
void BuiltinGgufSummaryService::stop_now(const std::shared_ptr<WorkerLink>& link, bool graceful) {
    if (!link || !link->process) return;
    core::worker::WorkerProcess& process = *link->process;
    const auto step = graceful ? options_.graceful_stop_step : options_.forced_stop_step;
    // A link whose channel has ended can take no stop command, so it goes straight to terminate().
    if (graceful && link->alive()) {
        try {
            // The input is closed after the stop command, and just when that command was accepted;
            // closing it first would leave no way to send the command.
            if (process.send_input(SERVE_JOB_ID, Message{{"type", model_command::STOP}}))
                process.end_input(SERVE_JOB_ID);
            process.request_stop();
            if (process.process().wait_for(step)) return;
        } catch (const std::exception& error) {
            log(spdlog::level::warn,
                std::string("failed to stop summary worker gracefully: ") + error.what());
        }
    }
    // Reached by a forced stop, and by a polite one that threw or ran out of its waiting time.
    try {
        process.terminate(step);
    } catch (const std::exception& error) {
        log(spdlog::level::warn, std::string("failed to terminate summary worker: ") + error.what());
        try {
            process.process().kill();
        } catch (const std::exception& kill_error) {
            log(spdlog::level::warn, std::string("failed to kill summary worker: ") + kill_error.what());
        }
    }
}

void BuiltinGgufSummaryService::stop_later(std::shared_ptr<WorkerLink> link) {
    auto stop = std::make_shared<DetachedStop>();
    stop->link = link;
    {
        // The stop is listed before its thread starts, so a call about to start a new process can
        // already see it and wait for it.
        std::lock_guard lock(stops_mutex_);
        stops_.push_back(stop);
    }
    stop->thread =
        std::jthread(core::logged_thread("summary-worker-stop", [this, stop, link = std::move(link)] {
            stop_now(link, true);
            {
                // The flag changes under the mutex. Otherwise a waiter that had just found it
                // false, but was not yet asleep, could miss the notification and wait for good.
                std::lock_guard lock(stop->mutex);
                stop->finished = true;
            }
            stop->changed.notify_all();
        }));
}

void BuiltinGgufSummaryService::wait_for_detached_stops() {
    std::vector<std::shared_ptr<DetachedStop>> taken;
    {
        std::lock_guard lock(stops_mutex_);
        // Swapping the list out frees the mutex before the waiting begins, so stop_later() can add
        // further stops in the meantime.
        taken.swap(stops_);
    }
    for (const auto& stop : taken) {
        stop->wait();
        // The join happens while the list still holds the stop. The thread's own function holds a
        // reference as well; were that the last one, the thread would have to join itself.
        if (stop->thread.joinable()) stop->thread.join();
    }
}

void BuiltinGgufSummaryService::finish_detached_stops(std::chrono::milliseconds patience) {
    std::vector<std::shared_ptr<DetachedStop>> taken;
    {
        std::lock_guard lock(stops_mutex_);
        taken.swap(stops_);
    }
    // One deadline serves all the stops together. With a patience of 3000 ms, a first stop that
    // takes 2000 ms leaves 1000 ms for the second.
    const auto deadline = Clock::now() + patience;
    for (const auto& stop : taken) {
        if (!stop->wait_until(deadline)) stop->kill();
    }
    // A second pass, so that each late process has been killed before the waiting starts. The
    // killed ones' stops find their process gone and finish, after which their threads can be
    // joined.
    for (const auto& stop : taken) {
        stop->wait();
        if (stop->thread.joinable()) stop->thread.join();
    }
}

bool BuiltinGgufSummaryService::detached_stops_running() {
    // ensure_worker() calls this with lifecycle_ held, so the lock order is lifecycle_,
    // stops_mutex_, then the stop's own mutex. close() releases lifecycle_ before it calls
    // stop_later(); new code has to keep that order as well.
    std::lock_guard lock(stops_mutex_);
    return std::any_of(stops_.begin(), stops_.end(), [](const auto& stop) { return stop->running(); });
}

// Gives back the current process if it fits the request, else replaces it. The key is the model
// path, the requested device mode and index, and the normalized context size, so a change in one
// of them, such as a larger context, means a new process and loading the model again.
std::shared_ptr<BuiltinGgufSummaryService::WorkerLink> BuiltinGgufSummaryService::ensure_worker(
    const settings::SummaryModelSpec& spec, const std::string& model_path, int context_tokens,
    std::uint64_t generation) {
    const int context = settings::normalize_summary_context_tokens(context_tokens);
    const WorkerKey key{model_path, device_mode_, device_index_, context};
    raise_if_cancelled(generation);
    // Must be called with lifecycle_ held, as it reads both the link and its key.
    const auto reusable = [&]() -> std::shared_ptr<WorkerLink> {
        if (worker_ && worker_->alive() && worker_key_ == key) return worker_;
        return nullptr;
    };
    {
        std::shared_ptr<WorkerLink> current;
        {
            // A first look that spares a reusable process the hardware estimate. The lock ends
            // before the memory check, because that check may stop the process and wait for its
            // end.
            std::lock_guard lock(lifecycle_);
            current = reusable();
        }
        if (current) {
            check_free_memory(current);
            return current;
        }
    }

    const SummaryHardwareEstimate estimate = estimate_summary_hardware(
        spec.name, device_mode_, device_index_, std::nullopt, context, model_path, options_.hardware);
    // A blocked estimate throws before a process exists. The environment variable lifts the block
    // with the exact value "1"; another value leaves it in place.
    if (estimate.blocked && environment().get(ALLOW_UNSAFE_SUMMARY_MEMORY_ENV).value_or("") != "1") {
        throw SummaryOutOfMemoryError(estimate.warning.value_or("Недостаточно RAM/VRAM для AI-модели.") +
                                      " Процесс модели не был запущен; основное приложение в безопасности.");
    }
    // The runtime of the effective device: the estimate chooses CUDA only on a build that has it.
    const std::string& mode = estimate.effective_device_mode;
    const bool cuda = mode == "cuda";
    // The record carries the effective device, while the key above keeps the requested one, so
    // reuse is judged by what was asked for. Falling back to the CPU is allowed for "auto" when
    // free memory covers the peak plus the reserve: with a peak of 6000 MB and a reserve of 512
    // MB, 6512 MB is enough and 6511 MB is not.
    Message record{
        {"model_path", model_path},
        {"n_ctx", context},
        {"device_mode", mode == "metal" ? "metal" : (cuda ? "cuda" : "cpu")},
        {"device_index", cuda ? Message(estimate.effective_device_index.value_or(0)) : Message()},
        {"n_gpu_layers", mode == "metal" || cuda ? -1 : 0},
        {"allow_cpu_fallback", device_mode_ == "auto" && estimate.available_memory_mb &&
                                   *estimate.available_memory_mb >=
                                       estimate.peak_memory_mb + SUMMARY_EMERGENCY_AVAILABLE_MEMORY_MB},
        {"n_threads", options_.threads}};

    // Goes round again because another thread can change the state whenever the lock is free. Each
    // round returns a fitting process, detaches one that does not fit, waits for stops that
    // appeared since, or starts a new process.
    while (true) {
        // A new process starts only once every detached one has ended: never two per backend.
        wait_for_detached_stops();
        std::shared_ptr<WorkerLink> old;
        {
            std::lock_guard lock(lifecycle_);
            // Checked under the lock that close() needs for detaching, and close() raises the flag
            // beforehand. So either the flag is seen here, or close() comes later and finds the
            // new process to detach.
            raise_if_cancelled(generation);
            if (auto current = reusable()) return current;
            if (worker_) {
                old = detach_locked();
            } else if (!detached_stops_running()) {
                return start_worker_locked(record, key);
            }
        }
        // Stopped outside the lock, since this can take several waiting steps. It runs on this
        // thread, so the old process has been dealt with before the next round may start a new
        // one.
        if (old) stop_now(old, true);
    }
}

// The caller holds lifecycle_. The new link becomes the current one at the end, after the job was
// handed over, so a start that throws leaves no half-started process behind as current.
std::shared_ptr<BuiltinGgufSummaryService::WorkerLink> BuiltinGgufSummaryService::start_worker_locked(
    const Message& record, const WorkerKey& key) {
    auto link = std::make_shared<WorkerLink>();
    core::worker::WorkerOptions worker;
    worker.kind = MODEL_WORKER_KIND;
    worker.executable = options_.executable;
    worker.set_environment = options_.worker_environment;
    worker.events = link->events;
    worker.stop_grace = options_.forced_stop_step;
    worker.wait_for_greeting = false;
    // The callback holds the queue weakly, so it does not keep it alive; once the queue is gone,
    // the callback does nothing.
    std::weak_ptr<core::worker::WorkerEventQueue> events = link->events;
    worker.on_end = [events](core::worker::WorkerEnd, std::exception_ptr) {
        if (const auto queue = events.lock()) queue->push(marker_event(CHANNEL_ENDED));
    };
    try {
        link->process = std::make_unique<core::worker::WorkerProcess>(std::move(worker));
        // A plain pointer for the callback below. Holding the link there instead would let the
        // process keep its own handle alive.
        core::worker::WorkerProcess* process = link->process.get();
        // The serve job's end (after "stop", an "oom" or a failed start) lets the process end.
        process->submit(SERVE_JOB_ID, options_.job, record, {},
                        [process](std::exception_ptr, core::worker::Parcel) { process->request_stop(); });
    } catch (...) {
        // The key is cleared with the link, as the two describe the same process. The local link
        // then releases the process handle, if one was made.
        worker_.reset();
        worker_key_.reset();
        throw;
    }
    worker_ = link;
    worker_key_ = key;
    log(spdlog::level::info, "summary model process started pid=" + std::to_string(link->process->pid()) +
                                 " context=" + std::to_string(std::get<3>(key)) + " device=" + device_mode_);
    return link;
}

void BuiltinGgufSummaryService::send_command(const std::shared_ptr<WorkerLink>& link, const Message& command,
                                             std::uint64_t generation) {
    // Holding the lock over the checks and the send keeps close() from detaching the process in
    // between.
    std::lock_guard lock(lifecycle_);
    raise_if_cancelled(generation);
    // Another call may have replaced the process since ensure_worker() returned. A command to the
    // old one would get no answer.
    if (!worker_ || worker_ != link || !link->process) throw std::runtime_error(NOT_STARTED);
    // A process that has just ended takes no input; the wait for events then reports its end.
    link->process->send_input(SERVE_JOB_ID, command);
}

void BuiltinGgufSummaryService::stop_forced(const std::shared_ptr<WorkerLink>& link) {
    {
        std::lock_guard lock(lifecycle_);
        // Detached before it is stopped, so no other call picks up a process that is about to end.
        // If another process is current by now, that one stays, and just the given link is stopped
        // below.
        detach_locked(link);
    }
    stop_now(link, false);
}

// Called once per round of a waiting loop, with whether an event came in. It limits silence, not
// the total time: with a limit of 60 s, an answer that takes ten minutes goes on as long as its
// events come less than 60 s apart.
void BuiltinGgufSummaryService::watch_worker(const std::shared_ptr<WorkerLink>& link, bool heard,
                                             WorkerWatch& watch) {
    const auto now = Clock::now();
    if (heard) {
        watch.last_event = now;
    } else if (now - watch.last_event > options_.response_timeout) {
        stop_forced(link);
        throw std::runtime_error("LLM worker не отвечает; процесс модели остановлен.");
    }
    // Memory has an interval of its own, so a stream of quick events does not cause a probe for
    // each of them.
    if (now - watch.last_memory_check >= options_.memory_check_interval) {
        watch.last_memory_check = now;
        check_free_memory(link);
    }
}

void BuiltinGgufSummaryService::check_free_memory(const std::shared_ptr<WorkerLink>& link) {
    const auto free = options_.hardware.available_memory_mb ? options_.hardware.available_memory_mb()
                                                            : core::available_memory_mb();
    // An unknown amount of free memory does not stop the process, and neither does an amount
    // exactly at the limit.
    if (!free || *free >= SUMMARY_EMERGENCY_AVAILABLE_MEMORY_MB) return;
    stop_forced(link);
    throw SummaryOutOfMemoryError(
        "Свободная RAM опустилась ниже 512 MB; остановлен только процесс AI-модели.");
}

// Returns the next event, or nothing when none came within the wait, which gives the calling loop
// a regular turn for its own checks. An ended or detached process shows up as an exception. Before
// each report of an exit the cancel is checked, because close() ends the process too and that must
// not look like a crash.
std::optional<Message> BuiltinGgufSummaryService::next_worker_event(const std::shared_ptr<WorkerLink>& link,
                                                                    const char* operation,
                                                                    std::uint64_t generation) {
    raise_if_cancelled(generation);
    if (!link) raise_worker_exit(link, operation);
    const auto take = [&](std::chrono::milliseconds wait) -> std::optional<core::worker::WorkerEvent> {
        return link->events->pop_for(wait);
    };
    std::optional<core::worker::WorkerEvent> item = take(options_.event_wait);
    if (item && item->job_id == LINK_CLOSED) {
        raise_if_cancelled(generation);
        raise_worker_exit(link, operation);
    }
    if (item && item->job_id == CHANNEL_ENDED) {
        // The flag outlasts the marker, which has now been taken from the queue. Later rounds and
        // alive() rely on it.
        link->ended = true;
        // An event sent just before the end is read first; one more short wait for a straggler.
        item = take(options_.exit_grace);
        if (!item || item->job_id == CHANNEL_ENDED || item->job_id == LINK_CLOSED) {
            raise_if_cancelled(generation);
            raise_worker_exit(link, operation);
        }
    }
    if (item) return std::move(item->event);
    // Reached in the round after a straggler was returned: the queue is empty and its marker used
    // up, so the flag has to report the end.
    if (link->ended) {
        raise_if_cancelled(generation);
        raise_worker_exit(link, operation);
    }
    // The same for a detached link whose marker was already taken, for instance by another thread
    // reading the same queue.
    if (link->closed) {
        raise_if_cancelled(generation);
        raise_worker_exit(link, operation);
    }
    return std::nullopt;
}

// Does not return: it ends in an exception, whose kind depends on the exit code. A missing process
// counts as code 0.
void BuiltinGgufSummaryService::raise_worker_exit(const std::shared_ptr<WorkerLink>& link,
                                                  const char* operation) {
    int code = 0;
    if (link && link->process) {
        core::ChildProcess& child = link->process->process();
        // The process gets time to end by itself first, because stopping it at once could put the
        // stop's exit status in place of the one that tells why it ended.
        std::optional<core::ExitStatus> status = child.wait_for(REAP_WAIT);
        if (!status) status = child.terminate(options_.forced_stop_step);
        code = status->returncode();
    }
    {
        std::lock_guard lock(lifecycle_);
        // The dead process is let go here, so the next call starts a new one. Naming the link
        // spares a successor that is already running.
        detach_locked(link);
    }
    log(spdlog::level::err, std::string("summary model process ended during ") + operation + " (exit code " +
                                std::to_string(code) + ")");
    // The listed codes are reported as a probable lack of memory, with the advice to use a smaller
    // context or model; other codes give the general message.
    if (is_fatal_exit(code)) {
        throw SummaryOutOfMemoryError(std::string("Процесс AI-модели был принудительно завершён во время ") +
                                      operation + " (exit code " + std::to_string(code) +
                                      "); вероятна нехватка RAM/VRAM. Уменьшите контекст или модель.");
    }
    throw std::runtime_error(std::string("LLM worker завершился во время ") + operation + " (exit code " +
                             std::to_string(code) + "). Основное приложение продолжает работу.");
}

long long BuiltinGgufSummaryService::count_prompt_tokens(const std::string& model_name,
                                                         const std::string& prompt) {
    // Uses the default context size. A process running with another size does not match the key
    // and is replaced, so a caller that knows its context should use the other method.
    return count_prompt_tokens_with_context(model_name, prompt, SUMMARY_CONTEXT_TOKENS);
}

long long BuiltinGgufSummaryService::count_prompt_tokens_with_context(const std::string& model_name,
                                                                      const std::string& prompt,
                                                                      int context_tokens) {
    const std::uint64_t generation = current_generation();
    raise_if_cancelled(generation);
    const settings::SummaryModelSpec& spec = settings::summary_model_by_name(model_name);
    // No progress callback is passed, so if the model has to be downloaded here, that happens
    // without reports.
    const std::string path = resolved_model(spec, {}, generation);
    raise_if_cancelled(generation);
    const auto link =
        ensure_worker(spec, path, settings::normalize_summary_context_tokens(context_tokens), generation);
    raise_if_cancelled(generation);
    // A fresh id for each command ties the answer to it, as one queue serves all the commands of a
    // process.
    const std::string id = core::random_uuid_hex();
    send_command(link, Message{{"type", model_command::COUNT_TOKENS}, {"id", id}, {"prompt", prompt}},
                 generation);

    const char* operation = "token counting";
    WorkerWatch watch;
    while (true) {
        std::optional<Message> event = next_worker_event(link, operation, generation);
        watch_worker(link, event.has_value(), watch);
        if (!event || !event->is_object()) continue;
        const std::string type = text_of(*event, "type");
        if (type == model_event::PROGRESS) continue;
        // Events of an earlier command, for instance one whose caller was cancelled, can still be
        // in the queue and are skipped by their id. An event without an id, or with a null one, is
        // taken as meant for this call.
        const auto event_id = event->find("id");
        if (event_id != event->end() && !event_id->is_null() && text_of(*event, "id") != id) continue;
        // Lack of memory arrives either as its own event type or as an error whose text says so.
        // Both end the process, and the next call starts a new one.
        if (type == model_event::OOM ||
            (type == model_event::ERROR && _is_summary_out_of_memory_error(text_of(*event, "message")))) {
            stop_forced(link);
            throw SummaryOutOfMemoryError("Процесс AI-модели остановлен из-за нехватки памяти.");
        }
        if (type == model_event::ERROR) {
            const std::string message = text_of(*event, "message");
            // A startup error means that there is no working model in the process, so it is
            // stopped. After another error the process stays for the next call.
            if (text_of(*event, "stage") == MODEL_STARTUP_STAGE) {
                stop_forced(link);
            }
            throw std::runtime_error(message.empty() ? "LLM worker error" : message);
        }
        // An answer without a readable count gives 0. Event types not handled here are passed over
        // and the loop goes on.
        if (type == model_event::TOKEN_COUNT) return whole_of(*event, "prompt_tokens").value_or(0);
    }
}

// Resolves the file, gets the process, sends one command and gathers the streamed chunks until the
// "done" event. Cancellation is checked between these steps and again in each round of the loop,
// so a cancel during a long download or model start does not lead to a command being sent.
SummaryGenerationResult BuiltinGgufSummaryService::generate(const std::string& model_name,
                                                            const std::string& prompt,
                                                            const SummaryProgressCallback& progress,
                                                            const GenerationOptions& options) {
    const std::uint64_t generation = current_generation();
    raise_if_cancelled(generation);
    const settings::SummaryModelSpec& spec = settings::summary_model_by_name(model_name);
    const std::string path = resolved_model(spec, progress, generation);
    raise_if_cancelled(generation);
    // One policy sets the context of the process, the default answer length and the limits sent
    // with the command, so these agree with each other.
    const SummaryContextPolicy policy = _summary_context_policy_from_options(options);
    const auto link = ensure_worker(spec, path, policy.context_tokens, generation);
    raise_if_cancelled(generation);

    const std::string id = core::random_uuid_hex();
    Message command{{"type", model_command::GENERATE},
                    {"id", id},
                    {"prompt", prompt},
                    {"max_tokens", _summary_max_tokens(options, policy.extract.max_output_tokens)},
                    {"temperature", option_number(options, "temperature", 0.2)},
                    {"top_p", option_number(options, "top_p", 0.9)},
                    {"repeat_penalty", option_number(options, "repeat_penalty", 1.15)},
                    {"top_k", option_whole(options, "top_k", 40)},
                    {"seed", option_whole(options, "seed", 0)},
                    {"stop", stop_list(options)},
                    {"response_schema", nullptr},
                    {"context_tokens", policy.context_tokens},
                    {"safety_tokens", policy.safety_tokens}};
    // The schema is null in the command unless the options hold one, so the field is present in
    // both cases.
    if (options.is_object()) {
        const auto schema = options.find("response_schema");
        if (schema != options.end()) command["response_schema"] = *schema;
    }
    send_command(link, command, generation);

    const char* operation = "generation";
    std::string answer;
    WorkerWatch watch;
    std::optional<Clock::time_point> last_report;
    while (true) {
        std::optional<Message> event = next_worker_event(link, operation, generation);
        // Runs before the event is looked at, so a quiet round counts towards the silence limit
        // and an event of whatever type resets it.
        watch_worker(link, event.has_value(), watch);
        if (!event || !event->is_object()) continue;
        const std::string type = text_of(*event, "type");
        if (type == model_event::PROGRESS) {
            // Progress is passed on before the id check below, so reports without a matching id
            // get through too. With no callback they are dropped, yet they still count as a sign
            // of life.
            if (progress) {
                const std::string stage = text_of(*event, "stage");
                const std::string detail = text_of(*event, "detail");
                progress(SummaryProgress{.stage = stage.empty() ? "генерация" : stage,
                                         .completed_units = whole_of(*event, "completed").value_or(0),
                                         .total_units = whole_of(*event, "total"),
                                         .percent = whole_of(*event, "percent"),
                                         .label = spec.label,
                                         .detail = detail.empty() ? std::nullopt : std::optional(detail)});
            }
            continue;
        }
        const auto event_id = event->find("id");
        if (event_id != event->end() && !event_id->is_null() && text_of(*event, "id") != id) continue;
        if (type == model_event::OOM) {
            stop_forced(link);
            const std::string message = text_of(*event, "message");
            throw SummaryOutOfMemoryError("Процесс AI-модели остановлен из-за нехватки памяти: " +
                                          (message.empty() ? std::string("нехватка памяти") : message) +
                                          ". Уменьшите контекст или выберите меньшую модель.");
        }
        if (type == model_event::ERROR) {
            // Read before the process is stopped, since the text decides further down which
            // exception is thrown.
            const std::string message = text_of(*event, "message");
            // A process whose start failed ends by itself; nothing of it is kept.
            if (text_of(*event, "stage") == MODEL_STARTUP_STAGE) stop_forced(link);
            // Decided by the error's text. A plain error skips this and leaves a started process
            // running for the next call.
            if (_is_summary_out_of_memory_error(message)) {
                stop_forced(link);
                throw SummaryOutOfMemoryError(
                    "Процесс AI-модели остановлен из-за нехватки памяти. Уменьшите контекст или выберите "
                    "меньшую модель.");
            }
            throw std::runtime_error(message.empty() ? "LLM worker error" : message);
        }
        if (type == model_event::CHUNK) {
            answer += text_of(*event, "text");
            const auto now = Clock::now();
            // The first chunk is reported at once, because there is no earlier report. With an
            // interval of 250 ms, chunks at 0, 100 and 300 ms give reports at 0 and 300; the text
            // of the middle one is in the answer all the same.
            if (progress && (!last_report || now - *last_report >= options_.progress_interval)) {
                last_report = now;
                // The units are code points, not bytes: "Привет" counts as 6 although it takes 12
                // bytes in UTF-8. Total and percent stay unset, as the length of the answer is not
                // known in advance.
                progress(
                    SummaryProgress{.stage = "генерация",
                                    .completed_units = static_cast<long long>(core::code_point_count(answer)),
                                    .label = spec.label,
                                    .detail = "Встроенная LLM отвечает потоком"});
            }
            continue;
        }
        if (type == model_event::DONE) {
            SummaryGenerationResult result;
            // Done on the whole answer, since a block may begin in one chunk and end in another.
            // The counts reported while streaming therefore include the text removed here.
            result.text = _strip_thinking_blocks(answer);
            const std::string finish = text_of(*event, "finish_reason");
            // An empty reason leaves the result's field as it was, so a caller can tell "not
            // given" from a reason.
            if (!finish.empty()) result.finish_reason = finish;
            result.generated_tokens = whole_of(*event, "generated_tokens");
            result.prompt_tokens = whole_of(*event, "prompt_tokens");
            result.backend = std::string(SUMMARY_BACKEND_BUILTIN_GGUF);
            result.model = spec.name;
            return result;
        }
    }
}

}  // namespace tindrel::summaries
