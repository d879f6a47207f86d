/*
 * Runs recognition jobs on a pool of workers and hands each caller a future. The submit methods
 * all go through State::submit_job, which starts the pool when there is none, packs the arguments
 * and audio, and leaves a completion that decodes the answer and settles the promise. One
 * recursive lock guards the model, its path, the pool, the event queue and the maps of cancel
 * events that submission, completion, cancellation and stop share. Stopping empties that shared
 * state under the lock and shuts the pool down outside it, after which a new submission builds a
 * fresh pool.
 */
#include "recognition/transcription_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "core/logging.h"
#include "core/worker/worker_pool.h"
#include "core/worker_folder.h"
#include "core/worker_policy.h"
#include "recognition/internal/service_cancel_event.h"
#include "recognition/internal/service_job_codec.h"
#include "recognition/internal/service_pool_shutdown.h"

namespace tindrel::recognition {

namespace detail {

// The future calls this for its callbacks one after another, so catching here keeps one that
// throws from stopping those behind it. An exception that left this noexcept function would end
// the program.
void run_completion_callback(const std::function<void()>& callback) noexcept {
    try {
        callback();
    } catch (...) {
        core::log_quietly(spdlog::level::err, "a transcription future's callback failed: " +
                                                  core::exception_trace(std::current_exception()));
    }
}

}  // namespace detail

namespace {

using core::worker::Message;
using core::worker::Parcel;
using internal::PcmPacker;
using internal::ServiceCancelEvent;

// A forced stop terminates each worker and kills it when it is still alive this much later.
constexpr std::chrono::milliseconds FORCED_STOP_GRACE{1000};

// How a job can be cancelled: chunk jobs have one event per job id, Parakeet jobs a list of events
// per job id, and none means that no event is registered.
enum class CancelKind { none, parakeet, chunk };

// The label joins the device in capitals and the compute type, so "cpu" with "int8" gives "CPU ·
// int8"; every device that counts as a CUDA runtime is shown as plain "CUDA".
WhisperRuntime explicit_runtime(const core::RecognitionModel& model) {
    std::string shown = model.device;
    std::transform(shown.begin(), shown.end(), shown.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const bool cuda = core::is_cuda_runtime(model.device);
    return WhisperRuntime{.model = model,
                          .label = (cuda ? std::string("CUDA") : shown) + " · " + model.compute_type,
                          .reason = "explicit runtime"};
}

// Live mode and CUDA get one worker whatever the settings ask for. Otherwise a positive
// max_workers is taken as given, and an absent, zero or negative one leaves the number to the
// worker policy.
int worker_count(const TranscriptionServiceSettings& settings, const std::string& device) {
    if (settings.live_mode || core::is_cuda_runtime(device)) return 1;
    if (settings.max_workers && *settings.max_workers > 0) return *settings.max_workers;
    return core::transcription_worker_count(settings.model.model_size, device);
}

// A worker that could not start is the executor not coming up, as far as the window is concerned.
std::exception_ptr as_service_error(std::exception_ptr error) {
    // Rethrowing is how the type behind an exception_ptr is found. The pointer must not be null,
    // so the completion calls this only when it has an error.
    try {
        std::rethrow_exception(error);
    } catch (const core::worker::WorkerStartError& failure) {
        core::log_quietly(spdlog::level::err, std::string("transcription worker did not start: ") + failure.what());
        return std::make_exception_ptr(std::runtime_error(EXECUTOR_NOT_STARTED_MESSAGE));
    } catch (...) {
        return error;
    }
}

}  // namespace

// What the service and its completions share. The service holds it through a shared_ptr and
// completions hold only a weak_ptr, so a job that ends after the service is gone can tell that
// there is no map left to tidy.
struct TranscriptionService::State : std::enable_shared_from_this<State> {
    State(TranscriptionServiceSettings given, TranscriptionWorkerOptions worker_options)
        : settings(std::move(given)), worker(std::move(worker_options)) {
        // The order matters: a given runtime may change where the model runs, the worker count
        // depends on the resulting device, and the threads per worker depend on the worker count.
        model = settings.runtime ? on_runtime(settings.model, *settings.runtime) : settings.model;
        runtime = settings.runtime.value_or(explicit_runtime(model));
        model_path = settings.model_path;
        max_workers = worker_count(settings, model.device);
        decode_threads = core::decoding_threads_per_worker(max_workers);
    }

    // The settings and worker options are const and the two counts are set only in the
    // constructor, so the accessors read them without the lock.
    const TranscriptionServiceSettings settings;
    const TranscriptionWorkerOptions worker;
    int max_workers = 1;
    int decode_threads = 1;

    // Recursive because the locked sections nest: submit_model_preload calls submit_job, which
    // calls start and, when submission fails, forget_event, and each of them takes the lock again.
    mutable std::recursive_mutex lock;
    // The model id is the settings' own; the window may change where it runs.
    core::RecognitionModel model;
    // Kept apart from the model above: set_device and its siblings do not update it, and jobs are
    // built from the model, not from this.
    WhisperRuntime runtime;
    // Starts as the settings' path and can be replaced by submit_model_preload; later jobs carry
    // the new value.
    std::optional<std::filesystem::path> model_path;
    // Null before the first start, after a failed start and after a stop; started() reports just
    // this.
    std::shared_ptr<core::worker::WorkerPool> pool;
    std::shared_ptr<core::worker::WorkerEventQueue> events;
    // Entries leave when their job completes, when its submission fails, or all together on stop;
    // cancel_attributed_chunks also removes an entry whose event could not be set.
    std::map<std::string, std::shared_ptr<ServiceCancelEvent>> chunk_events;
    std::map<std::string, std::vector<std::shared_ptr<ServiceCancelEvent>>> parakeet_events;

    void start();

    // The job's own arguments are written by `write`, its PCM into the packer.
    template <typename T>
    TranscriptionFuture<T> submit_job(const char* job, CancelKind cancel,
                                      const std::optional<std::string>& job_id,
                                      std::optional<std::int64_t> dialog_id,
                                      const std::function<void(core::RecognitionJobArguments& args,
                                                               Message& audio, PcmPacker& pcm)>& write);

    std::shared_ptr<ServiceCancelEvent> register_event(CancelKind cancel, const std::string& job_id);
    void forget_event(CancelKind cancel, const std::string& job_id, const std::shared_ptr<ServiceCancelEvent>& event);
};

// Does nothing when a pool exists. A failure to build one is logged and not thrown, so callers see
// it through started(), or as the exception that submit_job raises when the pool is still missing.
void TranscriptionService::State::start() {
    std::lock_guard guard(lock);
    if (pool) return;
    core::sweep_stale_worker_folders(worker.temporary_folder_parent);
    try {
        auto queue = std::make_shared<core::worker::WorkerEventQueue>();
        core::worker::PoolOptions options;
        options.worker.kind = worker.kind;
        options.worker.executable = worker.executable;
        options.worker.events = queue;
        options.worker.private_temporary_folder = true;
        options.worker.temporary_folder_parent = worker.temporary_folder_parent;
        options.max_workers = static_cast<std::size_t>(max_workers);
        options.forced_stop_grace = FORCED_STOP_GRACE;
        pool = std::make_shared<core::worker::WorkerPool>(std::move(options));
        // Published only after the pool has been built, so the queue that drain_events reads
        // belongs to the current pool.
        events = std::move(queue);
    } catch (...) {
        pool.reset();
        events.reset();
        core::log_quietly(spdlog::level::err, "transcription executor could not start: " +
                                                  core::exception_trace(std::current_exception()));
        return;
    }
    core::log_quietly(spdlog::level::info, "transcription service started model=" + model.model_size +
                                               " workers=" + std::to_string(max_workers) +
                                               " threads=" + std::to_string(decode_threads) +
                                               (settings.live_mode ? " live" : ""));
}

// The caller must hold the lock and have a pool, since the event is built on it. For a chunk job a
// second submission under the same id takes over the map entry; Parakeet events are appended, so
// jobs that share an id each keep their own.
std::shared_ptr<ServiceCancelEvent> TranscriptionService::State::register_event(CancelKind cancel,
                                                                                const std::string& job_id) {
    auto event = std::make_shared<ServiceCancelEvent>(pool);
    if (cancel == CancelKind::chunk)
        chunk_events[job_id] = event;
    else
        parakeet_events[job_id].push_back(event);
    return event;
}

// Takes the lock itself because completions call it without holding it. A missing entry is normal,
// since stop() clears both maps while jobs may still be ending.
void TranscriptionService::State::forget_event(CancelKind cancel, const std::string& job_id,
                                               const std::shared_ptr<ServiceCancelEvent>& event) {
    std::lock_guard guard(lock);
    if (cancel == CancelKind::chunk) {
        const auto found = chunk_events.find(job_id);
        // Compared by identity: when a newer job has registered under the same id, the end of the
        // older one must leave the newer event in place.
        if (found != chunk_events.end() && found->second == event) chunk_events.erase(found);
        return;
    }
    const auto found = parakeet_events.find(job_id);
    if (found == parakeet_events.end()) return;
    std::erase(found->second, event);
    // Empty lists are removed, so the map holds only ids with at least one registered event.
    if (found->second.empty()) parakeet_events.erase(found);
}

// The lock is held from the start of the pool to the binding of the event, so a job sees one
// consistent model and path, and setters called meanwhile from other threads affect only later
// jobs. An exception leaves no event registered; one that comes later, from the worker or from
// decoding, reaches the caller through the future instead.
template <typename T>
TranscriptionFuture<T> TranscriptionService::State::submit_job(
    const char* job, CancelKind cancel, const std::optional<std::string>& job_id,
    std::optional<std::int64_t> dialog_id,
    const std::function<void(core::RecognitionJobArguments& args, Message& audio, PcmPacker& pcm)>& write) {
    std::lock_guard guard(lock);
    start();
    if (!pool) throw std::runtime_error(EXECUTOR_NOT_STARTED_MESSAGE);
    // Falls back to a job without an event when there is no job id to file it under or the model
    // is not a Parakeet one. The job still runs, but nothing is registered for it.
    if (cancel == CancelKind::parakeet && (!job_id || !is_parakeet_model(model.model_size)))
        cancel = CancelKind::none;
    std::shared_ptr<ServiceCancelEvent> event;
    // Registered before submission, so that the completion has an entry to remove however soon it
    // runs. Reading job_id is valid here: the line above covers Parakeet jobs, and the chunk job
    // is submitted with an id.
    if (cancel != CancelKind::none) event = register_event(cancel, *job_id);

    const RecognitionJobContext context{.model = model,
                                        .job_id = job_id,
                                        .dialog_id = dialog_id,
                                        .model_path = model_path,
                                        .decode_threads = decode_threads};
    TranscriptionPromise<T> promise;
    std::uint64_t id = 0;
    try {
        core::RecognitionJobArguments arguments = internal::job_arguments(context, event != nullptr);
        Message audio = Message::object();
        PcmPacker pcm;
        // Runs before this function returns, which is why the submit methods may pass lambdas that
        // capture their arguments by reference.
        write(arguments, audio, pcm);
        Message args = internal::job_message(arguments, audio);
        // The cancel event goes before the future completes, so a caller that has the answer
        // finds it gone.
        auto done = [weak = weak_from_this(), promise, cancel, key = job_id.value_or(""), event](
                        std::exception_ptr error, Parcel result) {
            std::optional<T> value;
            if (error) {
                error = as_service_error(std::move(error));
            } else {
                // A result that cannot be decoded becomes the future's error. If the exception
                // left the completion instead, the promise would stay unsettled and a caller in
                // get() would wait without end.
                try {
                    T decoded{};
                    internal::decode_result(result, decoded);
                    value = std::move(decoded);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            if (event) {
                // With the service gone there is no map to clean, but the promise below is still
                // settled.
                if (const auto state = weak.lock()) state->forget_event(cancel, key, event);
            }
            if (error)
                promise.set_error(std::move(error));
            else
                promise.set_value(std::move(*value));
        };
        id = pool->submit(job, std::move(args), pcm.take(), std::move(done));
    } catch (...) {
        // No completion will run for a job that was not accepted, so its event has to be taken out
        // of the map here; a chunk event is also set.
        if (event) {
            forget_event(cancel, *job_id, event);
            if (cancel == CancelKind::chunk) event->set();
        }
        throw;
    }
    // The id exists only once submit has returned. The lock is still held, so
    // cancel_attributed_chunks and stop on other threads cannot get at the event before it is
    // bound, and a completion on another thread waits in forget_event until then.
    if (event) event->bind(id);
    return promise.future();
}

TranscriptionService::TranscriptionService(TranscriptionServiceSettings settings, TranscriptionWorkerOptions worker)
    : state_(std::make_shared<State>(std::move(settings), std::move(worker))) {}

// Forces the stop and does not ask to wait for running jobs. It does nothing when stop() has
// already taken the pool.
TranscriptionService::~TranscriptionService() {
    stop(false, true);
}

// Returning a reference without the lock is possible because it points into the const settings; it
// is valid as long as the service's state.
const std::string& TranscriptionService::model_size() const {
    return state_->settings.model.model_size;
}

bool TranscriptionService::live_mode() const {
    return state_->settings.live_mode;
}

int TranscriptionService::max_workers() const {
    return state_->max_workers;
}

int TranscriptionService::decode_threads() const {
    return state_->decode_threads;
}

const std::string& TranscriptionService::download_route() const {
    return state_->settings.download_route;
}

const std::string& TranscriptionService::download_profile() const {
    return state_->settings.download_profile;
}

std::optional<std::filesystem::path> TranscriptionService::model_path() const {
    std::lock_guard guard(state_->lock);
    return state_->model_path;
}

// Returns a copy, as do the other getters for values that can change, because a reference would be
// read after the lock is released.
std::string TranscriptionService::device() const {
    std::lock_guard guard(state_->lock);
    return state_->model.device;
}

std::string TranscriptionService::compute_type() const {
    std::lock_guard guard(state_->lock);
    return state_->model.compute_type;
}

int TranscriptionService::device_index() const {
    std::lock_guard guard(state_->lock);
    return state_->model.device_index;
}

WhisperRuntime TranscriptionService::runtime() const {
    std::lock_guard guard(state_->lock);
    return state_->runtime;
}

// Applies to jobs submitted from now on. The worker count, the threads per worker and the value of
// runtime() keep what they had, even when the new device would have led to another count.
void TranscriptionService::set_device(std::string device) {
    std::lock_guard guard(state_->lock);
    state_->model.device = std::move(device);
}

void TranscriptionService::set_compute_type(std::string compute_type) {
    std::lock_guard guard(state_->lock);
    state_->model.compute_type = std::move(compute_type);
}

void TranscriptionService::set_device_index(int device_index) {
    std::lock_guard guard(state_->lock);
    state_->model.device_index = device_index;
}

// Changes only what runtime() reports; the device and compute type that jobs carry are set by
// their own setters.
void TranscriptionService::set_runtime(WhisperRuntime runtime) {
    std::lock_guard guard(state_->lock);
    state_->runtime = std::move(runtime);
}

bool TranscriptionService::started() const {
    std::lock_guard guard(state_->lock);
    return state_->pool != nullptr;
}

void TranscriptionService::start() {
    state_->start();
}

// The job id is optional here; without one the batch runs with no cancel event, even on a Parakeet
// model.
TranscriptionFuture<BatchTranscription> TranscriptionService::submit(const core::AudioBatch& batch,
                                                                     std::optional<std::int64_t> dialog_id,
                                                                     std::optional<std::string> job_id) {
    return state_->submit_job<BatchTranscription>(recognition_job::TRANSCRIBE_BATCH, CancelKind::parakeet,
                                                  job_id, dialog_id,
                                                  [&](core::RecognitionJobArguments&, Message& audio,
                                                      PcmPacker& pcm) { audio["batch"] = pcm.pack(batch); });
}

TranscriptionFuture<std::vector<core::SpeakerTurn>> TranscriptionService::submit_batch_analysis(
    const core::AudioBatch& batch, std::int64_t dialog_id, const std::string& job_id) {
    // Registers no cancel event, so the job id only travels with the job and
    // parakeet_cancel_event_count does not count it.
    return state_->submit_job<std::vector<core::SpeakerTurn>>(
        recognition_job::ANALYZE_BATCH, CancelKind::none, job_id, dialog_id,
        [&](core::RecognitionJobArguments&, Message& audio, PcmPacker& pcm) {
            audio["batch"] = pcm.pack(batch);
        });
}

TranscriptionFuture<core::TranscriptionResult> TranscriptionService::submit_turn(const core::SpeakerTurn& turn,
                                                                                 std::int64_t dialog_id,
                                                                                 const std::string& job_id,
                                                                                 const TurnJobPlace& place) {
    // Turns submitted under one job id each add an event to that id's list, so three unfinished
    // turns on a Parakeet model give a count of 3.
    return state_->submit_job<core::TranscriptionResult>(
        recognition_job::TRANSCRIBE_TURN, CancelKind::parakeet, job_id, dialog_id,
        [&](core::RecognitionJobArguments& args, Message& audio, PcmPacker& pcm) {
            audio["turn"] = pcm.pack(turn);
            args.place = place;
        });
}

TranscriptionFuture<std::vector<core::TranscriptionResult>> TranscriptionService::submit_live_attributed(
    const core::AudioBatch& batch, const std::vector<core::SpeakerTurn>& turns, std::int64_t dialog_id,
    const std::string& job_id, const std::string& label) {
    return state_->submit_job<std::vector<core::TranscriptionResult>>(
        recognition_job::TRANSCRIBE_LIVE_ATTRIBUTED, CancelKind::parakeet, job_id, dialog_id,
        [&](core::RecognitionJobArguments& args, Message& audio, PcmPacker& pcm) {
            audio["batch"] = pcm.pack(batch);
            audio["turns"] = pcm.pack(turns);
            args.label = label;
        });
}

TranscriptionFuture<std::vector<core::TranscriptionResult>> TranscriptionService::submit_attributed_media(
    const std::vector<core::SpeakerTurn>& turns, std::int64_t dialog_id, const std::string& job_id,
    const std::string& label, std::optional<double> duration_seconds) {
    return state_->submit_job<std::vector<core::TranscriptionResult>>(
        recognition_job::TRANSCRIBE_ATTRIBUTED_MEDIA, CancelKind::parakeet, job_id, dialog_id,
        [&](core::RecognitionJobArguments& args, Message& audio, PcmPacker& pcm) {
            audio["turns"] = pcm.pack(turns);
            args.label = label;
            args.duration_seconds = duration_seconds;
        });
}

TranscriptionFuture<std::vector<core::TranscriptionResult>> TranscriptionService::submit_attributed_chunks(
    const std::vector<core::SpeakerTurn>& turns, std::int64_t dialog_id, const std::string& job_id,
    const std::string& label, std::optional<double> duration_seconds, double core_seconds, double context_seconds) {
    // The only job kind filed in chunk_events, and so the only one that cancel_attributed_chunks
    // can reach.
    return state_->submit_job<std::vector<core::TranscriptionResult>>(
        recognition_job::TRANSCRIBE_ATTRIBUTED_CHUNKS, CancelKind::chunk, job_id, dialog_id,
        [&](core::RecognitionJobArguments& args, Message& audio, PcmPacker& pcm) {
            audio["turns"] = pcm.pack(turns);
            args.label = label;
            args.duration_seconds = duration_seconds;
            args.core_seconds = core_seconds;
            args.context_seconds = context_seconds;
        });
}

TranscriptionFuture<WhisperRuntime> TranscriptionService::submit_model_preload(
    const std::optional<std::filesystem::path>& model_path) {
    // Held across both steps so that no other thread can change the path between storing it and
    // building the job that loads it. An absent or empty path keeps the stored one, and a new path
    // also applies to later jobs.
    std::lock_guard guard(state_->lock);
    if (model_path && !model_path->empty()) state_->model_path = *model_path;
    return state_->submit_job<WhisperRuntime>(recognition_job::PRELOAD_MODEL, CancelKind::none, std::nullopt,
                                              std::nullopt,
                                              [&](core::RecognitionJobArguments& args, Message&, PcmPacker&) {
                                                  args.download_route = state_->settings.download_route;
                                                  args.download_profile = state_->settings.download_profile;
                                              });
}

// Returns false for an id with no registered chunk job, which includes one that has already
// completed, and also when the event could not be set.
bool TranscriptionService::cancel_attributed_chunks(const std::string& job_id) {
    std::shared_ptr<ServiceCancelEvent> event;
    {
        std::lock_guard guard(state_->lock);
        const auto found = state_->chunk_events.find(job_id);
        if (found == state_->chunk_events.end()) return false;
        // The copied pointer keeps the event alive after the lock is released, even if the job
        // completes and its entry is erased.
        event = found->second;
    }
    // Set outside the lock: a pool thread may be completing the job and need the lock meanwhile.
    if (event->set()) return true;
    // The event is dropped at once and does not wait for a completion; forget_event leaves the
    // entry alone if a newer job has taken the id.
    state_->forget_event(CancelKind::chunk, job_id, event);
    return false;
}

// Takes what is queued at the moment and does not wait for more. Without a pool there is no queue
// and the result is empty; if an event cannot be decoded, those decoded before it are still
// returned.
std::vector<RecognitionEvent> TranscriptionService::drain_events() {
    std::vector<RecognitionEvent> drained;
    try {
        std::shared_ptr<core::worker::WorkerEventQueue> queue;
        {
            std::lock_guard guard(state_->lock);
            // Sharing ownership lets the loop go on without the lock while stop() drops the
            // state's own pointer.
            queue = state_->events;
        }
        while (queue) {
            std::optional<core::worker::WorkerEvent> taken = queue->try_pop();
            if (!taken) break;
            drained.push_back(internal::decode_event(taken->event));
        }
    } catch (...) {
        core::log_quietly(spdlog::level::warn, "transcription event drain ended early: " +
                                                   core::exception_trace(std::current_exception()));
    }
    return drained;
}

// Pool, queue and events are taken out under the lock, so a second stop returns at once and
// started() is false before the shutdown begins. The rest runs without the lock because
// completions need it in forget_event, and a shutdown that waited for them while holding it could
// not finish.
void TranscriptionService::stop(bool wait, bool force) {
    std::shared_ptr<core::worker::WorkerPool> pool;
    std::vector<std::shared_ptr<ServiceCancelEvent>> events;
    {
        std::lock_guard guard(state_->lock);
        if (!state_->pool) return;
        pool = std::move(state_->pool);
        state_->events.reset();
        for (auto& [job_id, event] : state_->chunk_events) events.push_back(std::move(event));
        for (auto& [job_id, list] : state_->parakeet_events)
            for (auto& event : list) events.push_back(std::move(event));
        state_->chunk_events.clear();
        state_->parakeet_events.clear();
    }
    // Running Parakeet runners end their NeMo-Speech processes, chunk jobs stop at their next window.
    for (const auto& event : events) event->set();
    core::log_quietly(spdlog::level::info, std::string("transcription service stopping") + (wait ? " wait" : "") +
                                               (force ? " force" : ""));
    internal::shutdown_recognition_pool(std::move(pool), wait, force);
}

std::vector<pid_t> TranscriptionService::worker_pids() const {
    std::lock_guard guard(state_->lock);
    return state_->pool ? state_->pool->worker_pids() : std::vector<pid_t>{};
}

std::size_t TranscriptionService::parakeet_cancel_event_count(const std::string& job_id) const {
    std::lock_guard guard(state_->lock);
    // Looked up with find, so asking about an unknown id gives 0 and adds no empty list to the
    // map.
    const auto found = state_->parakeet_events.find(job_id);
    return found == state_->parakeet_events.end() ? 0 : found->second.size();
}

bool TranscriptionService::has_chunk_cancel_event(const std::string& job_id) const {
    std::lock_guard guard(state_->lock);
    return state_->chunk_events.count(job_id) != 0;
}

}  // namespace tindrel::recognition
