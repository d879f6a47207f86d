// The local fallback of a failed cloud call: its audio waits for the local model it needs (one
// load pending at a time, asked for once), then goes to the local recognition service; when the
// load fails or is refused, the live recording is aborted or the import stopped, with a detail
// that says the local recognition is not available.
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "core/logging.h"
#include "core/text.h"
#include "ui/cloud/cloud_router.h"
#include "ui/processing/live_controller.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/model_load_controller.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

namespace {

constexpr const char* FALLBACK_OPERATION_LABEL = "локального продолжения транскрибации";
constexpr const char* LOCAL_UNAVAILABLE = "Локальная транскрибация недоступна";
constexpr const char* MISSING_LIVE_BATCH = "Исходный live-batch недоступен для локального fallback.";

void log_error(const std::string& text) {
    core::log_quietly(spdlog::level::err, text);
}

// The key comparison is a less-than, so two keys are equal when neither sorts before the other.
// The live flag must match as well: an import waiting for the very same model does not join a load
// pending in live mode.
bool same_target(const std::optional<LocalFallbackTarget>& pending, const LocalFallbackTarget& wanted) {
    if (!pending || pending->live_mode != wanted.live_mode) return false;
    const ModelKeyOrder before;
    return !before(pending->key, wanted.key) && !before(wanted.key, pending->key);
}

// Each reject runs even when an earlier one failed.
void reject_all(std::vector<LocalFallbackWaiter> waiters, const std::string& message) {
    for (LocalFallbackWaiter& waiter : waiters) {
        try {
            waiter.reject(message);
        } catch (const std::exception& error) {
            log_error(std::string("failed to reject queued local fallback: ") + error.what());
        }
    }
}

}  // namespace

bool CloudRouter::wait_for_live_fallback(std::function<void()> submit) {
    // A load pending for an imported file does not count: with live_mode false the batch is not
    // queued, and the caller has to route it itself.
    if (!cloud_.cloud_local_fallback_pending || !cloud_.local_fallback_target ||
        !cloud_.local_fallback_target->live_mode) {
        return false;
    }
    cloud_.local_fallback_waiters.push_back(
        {.submit = std::move(submit),
         .reject = [this](const std::string& message) { abort_live_local_fallback(message); }});
    return true;
}

// The cases are tried in order: work already over is dropped, a ready model is used at once, a
// pending load of the same target is joined, one of another target refuses the new audio, and
// otherwise a load begins. Only this last path asks the user to confirm.
void CloudRouter::queue_cloud_audio_local_fallback(const std::string& context, std::int64_t dialog_id,
                                                   const std::string& job_id, const CloudAudio& audio,
                                                   const OptionalTurnKey& key, const std::string& model_size,
                                                   bool live_mode) {
    if (work_is_over(context, job_id, key)) return;
    ModelLoadController& loader = peers_.model_load;
    const recognition::WhisperRuntime runtime = loader.runtime_for_model(model_size);
    const LocalFallbackTarget target{.key = ModelLoadController::model_key(model_size, runtime), .live_mode = live_mode};
    // Both callbacks copy the audio, the ids and the key, because they may run long after the
    // failed call's arguments are gone.
    LocalFallbackWaiter waiter{
        .submit = [this, context, dialog_id, job_id, audio,
                   key] { submit_cloud_audio_locally(context, dialog_id, job_id, audio, key); },
        .reject = [this, context, job_id, key](const std::string& message) {
            fail_cloud_audio_local_fallback(context, job_id, key, message);
        }};
    if (loader.local_model_is_ready(model_size, runtime, live_mode)) {
        waiter.submit();
        return;
    }
    if (cloud_.cloud_local_fallback_pending) {
        if (!same_target(cloud_.local_fallback_target, target)) {
            waiter.reject("Другая локальная модель уже подготавливается.");
            return;
        }
        cloud_.local_fallback_waiters.push_back(std::move(waiter));
        return;
    }
    // The whole pending state is set before the confirmation further down. That question lets
    // other events run, so another failed call can arrive meanwhile; it must find the flag and the
    // target and then join or be refused, instead of starting a second load.
    cloud_.cloud_local_fallback_pending = true;
    cloud_.local_fallback_target = target;
    cloud_.local_fallback_waiters.clear();
    cloud_.local_fallback_waiters.push_back(std::move(waiter));
    // One hook for each outcome of the load: success submits the waiters, failure rejects them.
    // Both empty the queue through take_local_fallback_waiters().
    loader.set_pending_after_model_load([this] { run_local_fallback_waiters(); });
    cloud_.pending_model_load_failure = [this](const std::string& message) { fail_local_fallback_waiters(message); };

    // The recording drains; what it still captured waits for the local model.
    if (live_mode && peers_.live.state().listening) peers_.live.stop_listening();
    bool confirmed = false;
    try {
        confirmed = loader.confirm_model_load(model_size, runtime, FALLBACK_OPERATION_LABEL, live_mode);
    } catch (const std::exception& error) {
        log_error("failed to confirm local fallback model load\n" + core::exception_trace(std::current_exception()));
        reject_pending_model_load(error.what());
        return;
    }
    if (!confirmed) {
        reject_pending_model_load("Подготовка локальной модели отменена пользователем.");
        return;
    }
    // The question ran an event loop of its own: other failures may have joined, been refused, or
    // a Stop may have ended the fallback meanwhile.
    if (!cloud_.cloud_local_fallback_pending || !same_target(cloud_.local_fallback_target, target) ||
        cloud_.local_fallback_waiters.empty()) {
        return;
    }
    loader.begin_model_load(model_size, runtime, target.key, live_mode);
}

// The queue and the flags are reset before any waiter runs. A callback that queues a new fallback
// therefore meets an idle state, and it cannot change the list its caller is walking.
std::vector<LocalFallbackWaiter> CloudRouter::take_local_fallback_waiters() {
    std::vector<LocalFallbackWaiter> waiters = std::exchange(cloud_.local_fallback_waiters, {});
    cloud_.cloud_local_fallback_pending = false;
    cloud_.local_fallback_target.reset();
    // Both hooks were taken by whoever called this one; what is left of them goes.
    cloud_.pending_model_load_failure = {};
    peers_.model_load.set_pending_after_model_load({});
    return waiters;
}

void CloudRouter::run_local_fallback_waiters() {
    for (LocalFallbackWaiter& waiter : take_local_fallback_waiters()) {
        try {
            waiter.submit();
        } catch (const std::exception& error) {
            log_error(std::string("failed to submit queued local fallback: ") + error.what());
            // Only the waiter whose submission threw is rejected, with that error's text; the loop
            // then goes on to the next one.
            reject_all({std::move(waiter)}, error.what());
        }
    }
}

void CloudRouter::fail_local_fallback_waiters(const std::string& message) {
    reject_all(take_local_fallback_waiters(), message);
}

void CloudRouter::reject_pending_model_load(const std::string& message) {
    peers_.model_load.reject_pending_model_load(message);
}

void CloudRouter::fail_cloud_audio_local_fallback(const std::string& context, const std::string& job_id,
                                                  const OptionalTurnKey& key, const std::string& message) {
    if (context_.closing.load() || peers_.pipeline.ignore_terminal_job(job_id)) return;
    const std::string_view reason = core::strip_blanks(message);
    // A blank message becomes "Локальная транскрибация недоступна: неизвестная ошибка модели". The
    // detail already begins with the words abort_live_local_fallback() looks for, so the prefix is
    // not added twice.
    const std::string detail =
        std::string(LOCAL_UNAVAILABLE) + ": " + (reason.empty() ? std::string("неизвестная ошибка модели") : std::string(reason));
    if (context != "media_turn") {
        abort_live_local_fallback(detail);
        return;
    }
    // A turn that stopped being active while the model was loading leaves the import alone.
    if (import_turn_active(key)) peers_.media_import.stop_import_after_failed_fallback(detail);
}

void CloudRouter::abort_live_local_fallback(const std::string& message) {
    // reject_all() may come here once for each waiting live batch; while an abort is pending the
    // further calls do nothing.
    if (context_.closing.load() || cloud_.live_fallback_abort_pending) return;
    std::string detail(core::strip_blanks(message));
    if (detail.empty()) detail = std::string(LOCAL_UNAVAILABLE) + ".";
    // For example, "Нет памяти" becomes "Локальная транскрибация недоступна: Нет памяти", while a
    // detail that already starts with "Локальная транскрибация" stays as it is.
    if (!detail.starts_with("Локальная транскрибация")) detail = std::string(LOCAL_UNAVAILABLE) + ": " + detail;
    peers_.live.abort_after_failed_fallback(detail);
}

void CloudRouter::submit_cloud_audio_locally(const std::string& context, std::int64_t dialog_id,
                                             const std::string& job_id, const CloudAudio& audio,
                                             const OptionalTurnKey& key) {
    // Checked again although the queueing checked it too: the job may have finished, or the window
    // begun to close, while the model was loading.
    if (work_is_over(context, job_id, key)) return;
    LiveController& live = peers_.live;
    if (context == "live_self") {
        live.drop_live_batch(job_id);
        // A "live_self" batch travels whole in `audio`, so unlike the attributed case below it
        // needs nothing from the live controller's map.
        if (const auto* batch = std::get_if<core::AudioBatch>(&audio)) {
            live.submit_local_recognition(job_id, *batch, dialog_id);
        } else {
            live.fail_live_job(job_id, MISSING_LIVE_BATCH);
        }
        return;
    }
    if (context == "live_attributed") {
        // Here `audio` holds only the speaker turns; the batch they belong to is looked up by job
        // id in the live controller's state. A missing batch, audio of the other kind or an empty
        // list of turns fails the job.
        const auto kept = live.state().live_batches_by_job.find(job_id);
        const auto* turns = std::get_if<std::vector<core::SpeakerTurn>>(&audio);
        if (kept == live.state().live_batches_by_job.end() || turns == nullptr || turns->empty()) {
            live.fail_live_job(job_id, MISSING_LIVE_BATCH);
            return;
        }
        // A copy, so that the submission does not depend on the map entry staying in place.
        const core::AudioBatch batch = kept->second;
        live.submit_local_attributed(job_id, batch, *turns, dialog_id);
        return;
    }
    // An import turn is retried by its key alone and `audio` is not used; without a key nothing is
    // submitted.
    if (key) peers_.media_import.retry_media_turn_locally(*key);
}

}  // namespace tindrel::ui
