/*
 * Recognises the turns of one job, either in order in the calling process or spread over a nested
 * pool of worker processes when more than one worker is allowed. On the pool path each turn
 * crosses to a worker as a JSON message with its PCM as a separate payload; the worker joins the
 * two again, recognises the turn and returns its result as JSON. The owner collects the futures by
 * turn index, so the results keep turn order however the tasks finish. The pool is stopped before
 * the results or a failure leave the function.
 */
#include "recognition/turn_pool.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/record_codec.h"
#include "core/worker/worker_pool.h"
#include "core/worker_policy.h"
#include "recognition/internal/service_job_codec.h"
#include "recognition/model_loading.h"
#include "recognition/turn_recognition.h"

namespace tindrel::recognition {

namespace {

using core::worker::Message;
using core::worker::Parcel;

// How long the owner waits on one task before it looks at the others again.
constexpr std::chrono::milliseconds COMPLETION_POLL{20};

Message turn_job_args(const RecognitionJobContext& context, const core::SpeakerTurn& turn) {
    core::SpeakerTurn without_pcm = turn;
    without_pcm.pcm_bytes.clear();  // the PCM travels as the payload
    core::RecordJson turn_json;
    core::to_json(turn_json, without_pcm);
    return internal::job_message(internal::job_arguments(context, true),
                                 Message{{"turn", std::move(turn_json)}});
}

Parcel run_turn_job(const Message& args, core::worker::JobContext& job) {
    RecognitionJobContext context = internal::job_context_of(internal::job_arguments_of(args));
    // The check holds a reference to job, so it is valid only during this call; the context that
    // carries it is local and ends with it.
    context.cancelled = [&job] { return job.cancelled(); };
    const auto turn_json = args.find("turn");
    if (turn_json == args.end()) throw std::invalid_argument("recognition turn job without its turn");
    core::SpeakerTurn turn;
    core::from_json(*turn_json, turn);
    // The turn's JSON arrives with empty PCM, so the samples must be put back from the payload
    // before recognition writes them to a WAV.
    turn.pcm_bytes.assign(job.payload().begin(), job.payload().end());

    // A list of one turn yields exactly one result or throws, so at(0) cannot miss.
    const core::TranscriptionResult result =
        is_parakeet_model(context.model.model_size)
            ? transcribe_parakeet_turns({turn}, context.model_path, context.cancelled).at(0)
            : transcribe_turn(turn, *load_job_model(context));
    core::RecordJson out;
    core::to_json(out, result);
    return Parcel(std::move(out));
}

std::vector<core::TranscriptionResult> transcribe_here(const std::vector<core::SpeakerTurn>& turns,
                                                       const RecognitionJobContext& context,
                                                       std::shared_ptr<WhisperModel> model) {
    std::vector<core::TranscriptionResult> results;
    results.reserve(turns.size());
    if (is_parakeet_model(context.model.model_size)) {
        // Each turn is decoded as a batch of its own, and a turn that throws ends the loop and
        // drops the results already gathered.
        for (const core::SpeakerTurn& turn : turns) {
            results.push_back(transcribe_parakeet_turns({turn}, context.model_path, context.cancelled).at(0));
        }
        return results;
    }
    // Loaded once for the whole list. An empty list loads nothing, and the loop below then never
    // touches the null model.
    if (!model && !turns.empty()) model = load_job_model(context);
    for (const core::SpeakerTurn& turn : turns) results.push_back(transcribe_turn(turn, *model));
    return results;
}

}  // namespace

void register_turn_jobs(core::worker::JobRegistry& registry) {
    registry.add(TURN_JOB, run_turn_job);
}

int nested_pool_worker_count(const RecognitionJobContext& context, std::size_t turn_count) {
    int workers =
        std::max(1, core::transcription_worker_count(context.model.model_size, context.model.device));
    // The pool shares the job's own threads: never more workers than threads.
    if (context.decode_threads) workers = std::min(workers, std::max(1, *context.decode_threads));
    // With a policy count of 4, 2 decoding threads and 10 turns this gives 2; with no turns it
    // gives 0. The minimum is taken as size_t, so a very large turn count is not cut down to int
    // first.
    return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(workers), turn_count));
}

std::vector<core::TranscriptionResult> parallel_transcribe_turns(const std::vector<core::SpeakerTurn>& turns,
                                                                 const RecognitionJobContext& context,
                                                                 std::shared_ptr<WhisperModel> model) {
    const int workers = nested_pool_worker_count(context, turns.size());
    // Also taken for an empty list, whose count is 0. The given model serves only here; the pool's
    // processes load their own.
    if (workers <= 1) return transcribe_here(turns, context, std::move(model));

    core::worker::PoolOptions options;
    options.worker.kind = TURN_WORKER_KIND;
    // Inside this worker's own temporary folder: they go with it, even when this worker is killed.
    options.worker.private_temporary_folder = true;
    options.max_workers = static_cast<std::size_t>(workers);
    core::worker::WorkerPool pool(std::move(options));

    // Each of the pool's workers decodes with its share of the job's threads.
    RecognitionJobContext task_context = context;
    // With 8 threads and 3 workers each worker gets 2. The worker count never exceeds the threads
    // at this point, so the share is at least 1.
    if (context.decode_threads) task_context.decode_threads = std::max(1, *context.decode_threads / workers);

    std::exception_ptr failure;
    // The index ties each future to its place in the results. A list lets finished tasks be erased
    // from the middle without moving the others.
    std::list<std::pair<std::size_t, std::future<Parcel>>> pending;
    try {
        for (std::size_t index = 0; index < turns.size(); ++index) {
            const core::SpeakerTurn& turn = turns[index];
            pending.emplace_back(index, pool.submit(TURN_JOB, turn_job_args(task_context, turn),
                                                    core::worker::make_payload(turn.pcm_bytes))
                                            .result);
        }
    } catch (...) {
        // A failed submit ends the submitting, but the tasks already in pending are still awaited
        // below. Being set first, this failure also wins over any of theirs.
        failure = std::current_exception();
    }

    // Every submitted task ends before the job does; the failure kept is the first to complete.
    std::vector<std::optional<core::TranscriptionResult>> results(turns.size());
    while (!pending.empty()) {
        bool any_done = false;
        for (auto task = pending.begin(); task != pending.end();) {
            if (task->second.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                ++task;
                continue;
            }
            try {
                const Parcel parcel = task->second.get();
                core::TranscriptionResult result;
                core::from_json(parcel.value, result);
                results[task->first] = std::move(result);
            } catch (...) {
                // Later failures are swallowed. Two tasks found failed in the same sweep count in
                // turn order, since the sweep follows the list.
                if (!failure) failure = std::current_exception();
            }
            task = pending.erase(task);
            any_done = true;
        }
        // Sleeps on the oldest task only when a sweep found nothing finished, which avoids
        // spinning. Another task that ends meanwhile is noticed after one poll interval at the
        // latest, about 20 ms.
        if (!any_done) pending.front().second.wait_for(COMPLETION_POLL);
    }
    // Comes before the rethrow so that the pool is closed in order on failure too; nothing is
    // pending by now.
    pool.stop(/*wait=*/true, /*force=*/false);
    if (failure) std::rethrow_exception(failure);

    std::vector<core::TranscriptionResult> answered;
    answered.reserve(turns.size());
    // Without a failure every turn was submitted and its slot filled, so each optional holds a
    // value.
    for (std::optional<core::TranscriptionResult>& result : results) answered.push_back(std::move(*result));
    return answered;
}

}  // namespace tindrel::recognition
