// The units of the current file under the adaptive worker limit: their submission to the
// transcription service, their results handed to the ordered saving, their failures, and the
// memory-failure rollback that lowers the limit and requeues the unsaved units on a fresh pool.
#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/exception_text.h"
#include "core/logging.h"
#include "core/memory_probe.h"
#include "core/worker_policy.h"
#include "recognition/transcription_service.h"
#include "ui/processing/caught_error.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

namespace {

// Runs the units of the current file, keeping no more in flight than the adaptive limit allows.
// submit_media_turns moves units from media_turn_queue to media_active_turns and sends them to the
// cloud or to the local service; local outcomes return through hub signals to on_media_turn_ready
// or on_media_turn_failed. These settle the unit, and after_unit_returned then submits more,
// completes the file or ends a stopped import. Each submission raises the generation of its key,
// which lets late answers be told from current ones. A memory failure lowers the limit, requeues
// what is unsaved and replaces the service before anything is submitted again.
constexpr const char* OUT_OF_MEMORY_STOP = "Недостаточно памяти, импорт остановлен";

// Hands a unit's outcome to the window's thread.
template <typename Future>
void report_unit_when_done(const Future& future, const std::shared_ptr<HubHandle>& hub, const TurnKey& key,
                           std::int64_t generation) {
    // The callback owns copies of the key and generation and a share of the hub, and refers to
    // nothing in the controller, so it does not depend on the controller still existing when the
    // future completes.
    future.add_done_callback([hub, key, generation](const Future& done) {
        // The error is classified here, while the exception is still at hand; the signal carries
        // only its text and the two flags.
        if (const std::exception_ptr error = done.error()) {
            const std::string message = core::exception_message(error);
            const bool memory = is_memory_pool_failure(error);
            const bool cancelled = holds_error<core::CancelledError>(error);
            hub->emit([&](AppSignals& signals) {
                Q_EMIT signals.media_turn_failed(key, generation, message, memory, OptionalFlag(cancelled));
            });
            return;
        }
        // The future yields either one result or a list of them, depending on the submission;
        // wrapping both in TranscriptionOutput lets one signal serve all modes.
        const TranscriptionOutput output(done.get());
        hub->emit([&](AppSignals& signals) { Q_EMIT signals.media_turn_ready(key, generation, output); });
    });
}

}  // namespace

// Gathers the four worker counters into one value, so that the policy functions work on a copy.
// Nothing changes in the import's state until set_adaptive writes the result back.
AdaptiveWorkers MediaImportController::adaptive() const {
    return {.target = media_.media_import_max_inflight_turns,
            .limit = media_.media_import_adaptive_limit,
            .last_stable = media_.media_import_last_stable_worker_limit,
            .max_reached = media_.media_import_max_reached_workers};
}

void MediaImportController::set_adaptive(const AdaptiveWorkers& workers) {
    media_.media_import_max_inflight_turns = workers.target;
    media_.media_import_adaptive_limit = workers.limit;
    media_.media_import_last_stable_worker_limit = workers.last_stable;
    media_.media_import_max_reached_workers = workers.max_reached;
}

// Recomputes only the target, from the model, its device and the user's own limit if one is set.
// The limit that actually gates submission is media_import_adaptive_limit, which this leaves
// alone.
void MediaImportController::refresh_media_import_worker_limit(const std::optional<std::string>& model) {
    const std::string chosen = model.value_or(file_model());
    const recognition::WhisperRuntime runtime = peers_.services.runtime_for_model(chosen);
    std::optional<std::int64_t> limit;
    if (context_.settings.transcription.worker_limit) limit = *context_.settings.transcription.worker_limit;
    media_.media_import_max_inflight_turns = core::transcription_worker_count(chosen, runtime.model.device, limit);
}

// Puts the ramp back to a single worker and lets the memory warning appear once more. The target
// is not touched; refresh_media_import_worker_limit sets that.
void MediaImportController::reset_media_adaptive_workers() {
    media_.media_import_adaptive_limit = 1;
    media_.media_import_last_stable_worker_limit = 1;
    media_.media_import_max_reached_workers = 1;
    media_.media_import_memory_warning_shown = false;
}

// Two checks are needed because a rollback drops units without raising their generation. If
// generation 1 is rolled back and not yet resubmitted, its late answer still matches but the key
// is no longer active, so it is an orphan. Once the unit runs again as generation 2, the same
// answer is stale, although the key is active.
bool MediaImportController::unit_answer_expected(const TurnKey& key, std::int64_t generation,
                                                 const char* what) const {
    const auto current = media_.media_turn_submission_generation.find(key);
    if (current == media_.media_turn_submission_generation.end() || current->second != generation) {
        core::get_logger()->info("ignoring stale media turn {} job_id={} turn={}", what, key.first, key.second);
        return false;
    }
    if (!media_.media_active_turns.contains(key)) {
        core::get_logger()->info("ignoring orphan media turn {} job_id={} turn={}", what, key.first, key.second);
        return false;
    }
    return true;
}

// A turn counts as done once the pipeline has recorded its key as inserted; the rollback uses this
// to avoid recognising it twice.
bool MediaImportController::turn_done(const TurnKey& key) const {
    return peers_.pipeline.jobs().inserted_turn_keys.contains(key);
}

// Throws when there is no service or the submission itself fails; submit_media_turns catches both.
// The outcome of the work arrives later through the signals, never from this call.
void MediaImportController::submit_unit_locally(const TurnKey& key, const MediaTurnQueueItem& unit,
                                                std::int64_t generation) {
    // The local shared pointer keeps the service alive through the submission, even if readiness
    // replaces its own.
    const std::shared_ptr<recognition::TranscriptionService> service = peers_.readiness.transcription_service();
    if (!service) throw std::runtime_error(recognition::EXECUTOR_NOT_STARTED_MESSAGE);
    const std::string label = item_name(unit.media_item);
    const std::int64_t dialog_id = unit.media_item.dialog_id;
    const double duration = media_.media_current_duration_seconds;
    // Both attributed modes send all turns of the file as one unit, so one answer covers the whole
    // list. The other mode sends a single turn together with its place in the file.
    if (unit.mode == media_turn_mode::ATTRIBUTED_FILE) {
        report_unit_when_done(service->submit_attributed_media(unit.attribution_turns, dialog_id, key.first, label,
                                                               duration),
                              hub_, key, generation);
    } else if (unit.mode == media_turn_mode::ATTRIBUTED_CHUNKS) {
        report_unit_when_done(service->submit_attributed_chunks(unit.attribution_turns, dialog_id, key.first, label,
                                                                duration),
                              hub_, key, generation);
    } else {
        const core::TurnJobPlace place{.kind = core::ProcessingKind::media_import,
                                       .label = label,
                                       .file_index = unit.file_index,
                                       .turn_index = unit.turn_index,
                                       .total_turns = unit.total_turns};
        report_unit_when_done(service->submit_turn(unit.turn, dialog_id, key.first, place), hub_, key, generation);
    }
}

// Fills the free slots and returns at once; it is called again after each settled unit. While the
// import is paused or waits for the local model, the units simply stay queued.
void MediaImportController::submit_media_turns() {
    if (!media_.importing_media) return;
    // Stop is tested before pause, so an import that is both paused and stopped can still finish.
    if (media_.import_stop_requested) {
        finish_if_idle_after_stop();
        return;
    }
    if (cloud_.cloud_local_fallback_pending) {
        set_status("Подготовка локальной модели для продолжения импорта");
        reload_.refresh_transport_state();
        return;
    }
    if (media_.import_paused) {
        set_status(media_.media_import_pause_reason.value_or("Импорт на паузе"));
        return;
    }
    const std::string& model = file_model();
    // The soft guard warns once an import: past that, nothing of it is worked out again.
    const bool unsafe_allowed = core::unsafe_transcription_workers_allowed();
    std::optional<std::int64_t> required_mb;
    // With a limit of 3, one active unit and five queued, two units are submitted and three stay
    // in the queue.
    while (!media_.media_turn_queue.empty() &&
           static_cast<int>(media_.media_active_turns.size()) < media_.media_import_adaptive_limit) {
        if (!media_.media_import_memory_warning_shown && !unsafe_allowed) {
            // Worked out at most once per call, and only while the warning is still possible,
            // since the requirement does not change between units of the same model.
            if (!required_mb) {
                required_mb = core::transcription_submit_memory_required_mb(
                    model, peers_.services.runtime_for_model(model).model.device);
            }
            const int next_active = static_cast<int>(media_.media_active_turns.size()) + 1;
            const std::optional<std::string> warning =
                media_submit_memory_warning(next_active, media_.media_import_warmed_turn_slots, unsafe_allowed,
                                            core::available_memory_mb(), *required_mb, model);
            // The warning does not hold anything back: it is logged, shown and kept for the
            // import's warnings, and the unit is submitted all the same.
            if (warning) {
                core::log_quietly(spdlog::level::warn, *warning);
                media_.media_import_memory_warning_shown = true;
                media_.media_import_warnings.push_back(*warning);
                set_status(*warning + " Продолжаю adaptive ramp-up.");
            }
        }
        // The pointer is copied before the erase, so the unit outlives its place in the queue.
        const MediaUnitPointer unit = media_.media_turn_queue.front();
        media_.media_turn_queue.erase(media_.media_turn_queue.begin());
        const TurnKey key{unit->media_item.job_id.value_or(""), unit->turn_index};
        // A key seen for the first time starts from zero, so its first submission is generation 1
        // and a rerun after a rollback is generation 2.
        const std::int64_t generation = ++media_.media_turn_submission_generation[key];
        // Recorded before the submission, because unit_answer_expected rejects any answer whose
        // key is not active. The failure signal emitted further down relies on this as well.
        media_.media_active_turns[key] = unit;
        if (recognition_ != nullptr && recognition_->cloud_routing_active()) {
            cloud_.cloud_media_turn_keys.insert(key);
            // The cloud call takes a list of turns in every mode: the whole file for an attributed
            // unit, a list of one otherwise.
            const std::vector<core::SpeakerTurn> audio =
                unit->attributed() ? unit->attribution_turns : std::vector<core::SpeakerTurn>{unit->turn};
            recognition_->submit_cloud_transcription("media_turn", unit->media_item.dialog_id, key.first, audio,
                                                     "media_import", key);
            note_unit_in_flight(key, *unit);
            continue;
        }
        try {
            submit_unit_locally(key, *unit, generation);
        } catch (const std::exception& error) {
            const std::exception_ptr failure = std::current_exception();
            const std::string message = error.what();
            core::log_quietly(spdlog::level::err, "failed to submit media unit job_id=" + key.first +
                                                      " turn=" + std::to_string(key.second) + ": " + message);
            const bool memory = is_memory_pool_failure(failure);
            // These failures can be retried another way, so they take the same route as a failure
            // reported by a worker. The key stays active for on_media_turn_failed to find, and the
            // loop stops so that nothing more is submitted before the failure is handled.
            if (memory || unit->mode == media_turn_mode::ATTRIBUTED_CHUNKS) {
                // Queued, so that it is handled once this submission has returned.
                Q_EMIT context_.app_signals.media_turn_failed(key, generation,
                                                              memory ? memory_failure_message(message) : message,
                                                              memory, std::nullopt);
                break;
            }
            // The unit never started, so it must leave the active set first; otherwise the call
            // below would count it as in flight and wait for an answer that cannot come.
            media_.media_active_turns.erase(key);
            drop_current_file_after_failed_submission(message);
            return;
        }
        note_unit_in_flight(key, *unit);
    }
    peers_.pipeline.refresh_processing_progress();
}

// Call it once the unit is in media_active_turns, since the count includes it. Both values are
// high-water marks: with three in flight a mark of 2 becomes 3, and it stays 3 when units return.
void MediaImportController::note_unit_in_flight(const TurnKey& key, const MediaTurnQueueItem& unit) {
    if (observer_) observer_->unit_submitted(key, unit);
    const int in_flight = static_cast<int>(media_.media_active_turns.size());
    media_.media_import_warmed_turn_slots = std::max(media_.media_import_warmed_turn_slots, in_flight);
    media_.media_import_max_reached_workers = std::max(media_.media_import_max_reached_workers, in_flight);
}

// Gives up the units not yet submitted but keeps those already running. The job is marked failed
// with the message, which also joins the import's warnings under the file's name.
void MediaImportController::drop_current_file_after_failed_submission(const std::string& message) {
    const auto& current = media_.media_import_current_item;
    if (!current) return;
    media_.media_import_warnings.push_back(item_name(*current) + ": " + message);
    if (current->job_id) peers_.pipeline.mark_job_failed(*current->job_id, message);
    // With the queue emptied, the total shrinks to what can still finish. If 4 of 10 units are
    // done and 2 are running, it becomes 6, and the file completes when those two return.
    media_.media_turn_queue.clear();
    // What is still in flight is awaited (its results are saved); then the file completes.
    media_.media_current_turn_total =
        media_.media_current_turn_done + static_cast<std::int64_t>(media_.media_active_turns.size());
    // With nothing in flight no later answer would trigger the completion, so it has to happen
    // here.
    if (media_.media_active_turns.empty()) complete_current_media_file();
}

// Settles one successful unit. Its results are turned into numbered turns for the pipeline, the
// counters and the worker limit are updated, and only then may the next units be submitted.
void MediaImportController::on_media_turn_ready(const TurnKey& key, std::int64_t generation,
                                                const TranscriptionOutput& output) {
    if (context_.closing.load() || !unit_answer_expected(key, generation, "result")) return;
    peers_.pipeline.drain_processing_events();
    // The drain may have shown a popup, in whose loop the unit may have been settled.
    const auto active = media_.media_active_turns.find(key);
    if (active == media_.media_active_turns.end()) return;
    const MediaUnitPointer unit = active->second;
    media_.media_active_turns.erase(active);

    std::vector<core::TranscriptionResult> results;
    if (const auto* one = std::get_if<core::TranscriptionResult>(&output)) {
        results.push_back(*one);
    } else {
        results = std::get<std::vector<core::TranscriptionResult>>(output);
    }
    std::vector<core::TranscribedTurnResult> turns;
    // One attributed answer holds many turns, so they are numbered by their position and the total
    // is the size of the answer, not the unit's total of 1. Three results become turns 1, 2 and 3
    // of 3.
    if (unit->attributed()) {
        const auto total = static_cast<std::int64_t>(results.size());
        for (std::int64_t index = 1; index <= total; ++index) {
            turns.push_back({.job_id = key.first,
                             .dialog_id = unit->media_item.dialog_id,
                             .result = results[static_cast<std::size_t>(index - 1)],
                             .file_index = unit->file_index,
                             .turn_index = index,
                             .total_turns = total});
        }
    } else if (!results.empty()) {
        if (results.size() > 1) {
            core::log_quietly(spdlog::level::err, "media turn job_id=" + key.first + " turn=" +
                                                      std::to_string(key.second) + " gave " +
                                                      std::to_string(results.size()) + " results; the first is kept");
        }
        turns.push_back({.job_id = key.first,
                         .dialog_id = unit->media_item.dialog_id,
                         .result = results.front(),
                         .file_index = unit->file_index,
                         .turn_index = unit->turn_index,
                         .total_turns = unit->total_turns});
    }
    MediaImportTelemetry& telemetry = media_.media_telemetry_by_job[key.first];
    telemetry.completed_turns += static_cast<std::int64_t>(turns.size());
    // Turns with empty text are counted separately but still go to the pipeline like the others.
    for (const core::TranscribedTurnResult& turn : turns) {
        if (turn.result.text.empty()) telemetry.empty_turns += 1;
        peers_.pipeline.handle_transcribed_turn(turn);
    }
    // Counts units, not turns, because media_current_turn_total does too. An attributed unit with
    // twelve results adds twelve to completed_turns and one here; a unit that gave no results
    // still counts as done, or the file would never complete.
    media_.media_current_turn_done += 1;
    // The limit is raised before after_unit_returned runs, so the next submission can already use
    // the new slot.
    record_media_turn_success();
    update_media_turn_progress(*unit);
    after_unit_returned();
}

// Settles one failed unit in one of three ways: an attributed_chunks unit is retried turn by turn,
// a memory failure goes to the rollback, and any other failure is final for the unit.
void MediaImportController::on_media_turn_failed(const TurnKey& key, std::int64_t generation,
                                                 const std::string& message, bool memory_failure,
                                                 const OptionalFlag& cancelled) {
    if (context_.closing.load() || !unit_answer_expected(key, generation, "failure")) return;
    // The key is known to be present, as unit_answer_expected has just checked it and nothing in
    // between can remove it.
    const auto active = media_.media_active_turns.find(key);
    const MediaUnitPointer unit = active->second;
    media_.media_active_turns.erase(active);
    const std::string name = item_name(unit->media_item);

    if (unit->mode == media_turn_mode::ATTRIBUTED_CHUNKS) {
        // A cancellation during a stop is the expected end of the unit, so the import finishes
        // instead of retrying. An absent flag counts as not cancelled.
        if (cancelled.value_or(false) && media_.import_stop_requested) {
            finish_media_import(true);
            return;
        }
        media_.media_import_warnings.push_back(
            name + ": контекстное распознавание не завершено; повторяю по репликам: " + message);
        if (memory_failure) {
            handle_media_turn_memory_failure(key, *unit, message);
        } else {
            fallback_attributed_job_to_turns(key, *unit, message, false);
        }
        return;
    }
    // Not counted as done or failed here, because the unit may run again; the rollback does its
    // own counting.
    if (memory_failure) {
        handle_media_turn_memory_failure(key, *unit, message);
        return;
    }
    // A final failure still counts as a completed unit, since the file is complete only when the
    // done count reaches the total. An attributed_file unit that fails for a reason other than
    // memory also ends here.
    MediaImportTelemetry& telemetry = media_.media_telemetry_by_job[key.first];
    telemetry.completed_turns += 1;
    telemetry.failed_turns += 1;
    // Tells the pipeline that this turn has reached its end without a result.
    peers_.pipeline.mark_turn_terminal(key.first, unit->turn_index, unit->total_turns);
    media_.media_current_turn_done += 1;
    media_.media_import_warnings.push_back(name + " turn " + std::to_string(unit->turn_index) + ": " + message);
    update_media_turn_progress(*unit);
    after_unit_returned();
}

// The common step after any settled unit. A requested stop comes first, then the completion of the
// file, and only otherwise are more units submitted.
void MediaImportController::after_unit_returned() {
    if (!media_.importing_media) return;
    if (media_.import_stop_requested) {
        finish_if_idle_after_stop();
        return;
    }
    // The count alone is not enough: nothing may be running or queued either, so that no unit of
    // this file is left behind when it completes.
    if (media_.media_current_turn_done >= media_.media_current_turn_total && media_.media_active_turns.empty() &&
        media_.media_turn_queue.empty()) {
        complete_current_media_file();
        return;
    }
    submit_media_turns();
}

void MediaImportController::record_media_turn_success() {
    // A success that arrives after the import has ended must not move the limit.
    if (!media_.importing_media) return;
    const AdaptiveWorkers before = adaptive();
    const AdaptiveWorkers after = after_media_turn_success(before);
    // Stored even when the limit stays the same, because the other counters may have changed; only
    // a change of the limit is shown and logged.
    set_adaptive(after);
    if (after.limit == before.limit) return;
    set_status("Adaptive workers: " + std::to_string(before.limit) + "→" + std::to_string(after.limit) + " из " +
               std::to_string(after.target));
    core::get_logger()->info("media adaptive workers increased {}->{} target={} available_memory_mb={}", before.limit,
                             after.limit, after.target, available_memory_text());
}

// The caller must already have taken the failed unit out of media_active_turns, as it is settled
// here apart from the others. An attributed unit is split into turns, a failure at one worker
// stops the import, and anything else lowers the limit and requeues.
void MediaImportController::handle_media_turn_memory_failure(const TurnKey& key, const MediaTurnQueueItem& unit,
                                                             const std::string& message) {
    MediaImportTelemetry& telemetry = media_.media_telemetry_by_job[key.first];
    telemetry.oom_events += 1;
    const std::string name = item_name(unit.media_item);
    media_.media_import_warnings.push_back(name + " turn " + std::to_string(unit.turn_index) +
                                           ": RAM предел, повторю безопаснее");
    // Tested before the limit, so even at one worker an attributed unit gets a second try as
    // smaller pieces instead of stopping the import.
    if (unit.attributed()) {
        fallback_attributed_job_to_turns(key, unit, message, true);
        return;
    }
    // There is no lower limit to fall back to, so the unit is counted as failed and the import
    // stops. The idle check follows directly, because with one worker there may be no other answer
    // to trigger it.
    if (media_.media_import_adaptive_limit <= 1) {
        core::log_quietly(spdlog::level::err, "media turn ran out of memory at one worker job_id=" + key.first +
                                                  " turn=" + std::to_string(key.second) + ": " + message);
        telemetry.completed_turns += 1;
        telemetry.failed_turns += 1;
        media_.media_current_turn_done += 1;
        stop_import(OUT_OF_MEMORY_STOP);
        finish_if_idle_after_stop();
        return;
    }
    const int old_limit = media_.media_import_adaptive_limit;
    const AdaptiveWorkers lowered = after_memory_rollback(adaptive());
    set_adaptive(lowered);
    telemetry.stable_workers = lowered.limit;
    telemetry.max_reached_workers = lowered.limit;

    // Units whose turn is already saved are done; the rest run again, in turn order, first.
    std::map<std::int64_t, MediaUnitPointer> again;
    // Sorts a unit into done or to be repeated, and the map keeps the repeats in turn order. If
    // turn 5 fails while 4 and 6 are active and 4 is already saved, 4 is counted as done and 5 and
    // 6 run again ahead of 7.
    const auto settle = [&](const TurnKey& unit_key, const MediaUnitPointer& pointer) {
        if (turn_done(unit_key)) {
            media_.media_current_turn_done += 1;
            telemetry.completed_turns += 1;
        } else {
            again.emplace(unit_key.second, pointer);
        }
    };
    // Only a reference to the failed unit arrives here, so it is copied into a pointer of its own
    // for the queue.
    settle(key, std::make_shared<const MediaTurnQueueItem>(unit));
    for (const auto& [active_key, pointer] : media_.media_active_turns) settle(active_key, pointer);
    // From here on, answers to the dropped submissions fail unit_answer_expected, so a late one
    // cannot settle a unit that is queued again.
    media_.media_active_turns.clear();
    std::vector<MediaUnitPointer> front;
    for (const auto& [index, pointer] : again) front.push_back(pointer);
    media_.media_turn_queue.insert(media_.media_turn_queue.begin(), front.begin(), front.end());

    core::log_quietly(spdlog::level::err,
                      "media memory rollback workers " + std::to_string(old_limit) + "->" +
                          std::to_string(lowered.limit) + " requeued=" + std::to_string(front.size()) +
                          " message=" + message + " available_memory_mb=" + available_memory_text());
    set_status("RAM предел найден: workers " + std::to_string(lowered.limit) + ", продолжаю безопасно");
    // The service has to be replaced before after_unit_returned, which may submit the requeued
    // units to it straight away.
    restart_transcription_after_memory_failure();
    reload_.refresh_transport_state();
    // If every affected unit turned out to be saved and the queue is empty, this completes the
    // file instead of submitting.
    after_unit_returned();
}

// Leaves either a started service or a stopped import. A failed replacement is only logged,
// because the check of the service below decides the outcome.
void MediaImportController::restart_transcription_after_memory_failure() {
    try {
        peers_.readiness.replace_transcription_service(false);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to replace the transcription service: ") +
                                                  error.what());
    }
    const std::shared_ptr<recognition::TranscriptionService> service = peers_.readiness.transcription_service();
    if (service) service->start();
    // Both a missing service and one that did not start fall through to the stop, so the import
    // does not go on without workers.
    if (service && service->started()) return;
    stop_import(memory_failure_message(recognition::EXECUTOR_NOT_STARTED_MESSAGE));
}

}  // namespace tindrel::ui
