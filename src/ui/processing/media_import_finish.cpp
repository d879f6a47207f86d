// The ends of an import's work: a file's completion, Resume, Stop, the import's finish with fresh
// services and its final texts, the deletion of extracted audio, and the import bar.
#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QProgressBar>

#include "core/logging.h"
#include "recognition/job_events.h"
#include "recognition/media/media_import_service.h"
#include "recognition/transcription_service.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/media_import_progress.h"
#include "ui/processing/media_temporary_audio.h"
#include "ui/processing/processing_bar_text.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

namespace {

// The warnings popup lists this many; the rest are counted.
constexpr std::size_t SHOWN_WARNING_LIMIT = 8;

// Ten warnings give eight lines and "...и еще 2"; exactly eight give no closing line. An empty
// list would leave the bare heading, so the caller checks for that first.
std::string warnings_text(const std::vector<std::string>& warnings) {
    std::string text = "Импорт завершен с предупреждениями:";
    const std::size_t shown = std::min(warnings.size(), SHOWN_WARNING_LIMIT);
    for (std::size_t index = 0; index < shown; ++index) text += "\n" + warnings[index];
    if (warnings.size() > shown) text += "\n...и еще " + std::to_string(warnings.size() - shown);
    return text;
}

// The bar's text at a stage of the current file: the stage, the file's number of the total, and
// the name when there is one.
std::string stage_text(const MediaImportState& media, const std::string& stage, const std::string& name) {
    // The file under way is the one after those done: with 2 of 5 done the text says 3/5. The
    // minimum keeps it at 5/5, not 6/5, once all are done.
    const std::int64_t total = media.media_import_total;
    const std::int64_t number = std::min(media.media_import_done_count + 1, total);
    std::string text = stage + " · " + std::to_string(number) + "/" + std::to_string(total);
    if (!name.empty()) text += " · " + name;
    return text;
}

// Where the import stands, with the weight of `item` as the file under way.
MediaImportBarStanding bar_standing(const MediaImportState& media, const MediaItemPointer& item) {
    MediaImportBarStanding standing{.done_files = media.media_import_done_count,
                                    .total_files = media.media_import_total,
                                    .completed_weight = media.media_import_completed_weight,
                                    .total_weight = media.media_import_total_weight,
                                    .file_weight = std::nullopt};
    // Without an item the file's weight stays absent, not zero.
    if (item) standing.file_weight = media_item_weight(item->duration_seconds);
    return standing;
}

}  // namespace

// Relative to the import's root and with forward slashes on every platform, so files of the same
// name in different folders stay distinct in texts and logs.
std::string MediaImportController::item_name(const MediaImportQueueItem& item) const {
    return item.relative_path.generic_string();
}

void MediaImportController::reload_dialog_list() {
    reload_.load_dialogs(peers_.selection.active_dialog_id(), false);
}

// Books the current file as done and moves on to the next. Counts, weight and timeline offset come
// first because they read the item and duration that forget_current_file() clears; speaker repair
// and the log lines may fail or be skipped without holding up the import.
void MediaImportController::complete_current_media_file() {
    const MediaItemPointer item = media_.media_import_current_item;
    // With no file open there is nothing to count, so the loop just goes on.
    if (!item) {
        submit_next_media_file();
        return;
    }
    const std::string job_id = item->job_id.value_or("");
    media_.media_import_done_count += 1;
    media_.media_import_completed_weight += media_item_weight(item->duration_seconds);
    // In a single dialog the offset becomes the sum of the finished files' durations: files of 60
    // s and 90 s take it from 0 to 60 and then 150. With a dialog per file it is not advanced.
    if (media_.media_import_single_dialog) {
        media_.media_import_timeline_offset += media_.media_current_duration_seconds;
    }
    try {
        // The result is the number of changes; the chat is reloaded only when something changed
        // and this dialog is the open one. An exception is logged and the file still completes.
        const int changed = context_.repository.finalize_dialog_speakers(item->dialog_id);
        if (changed > 0 && peers_.selection.active_dialog_id() == item->dialog_id) reload_.load_dialog_history();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, "final speaker repair failed dialog_id=" +
                                                  std::to_string(item->dialog_id) + " job_id=" + job_id + ": " +
                                                  error.what());
    }
    // A job without telemetry skips the observer and both log lines, but not the steps after them.
    const auto telemetry = media_.media_telemetry_by_job.find(job_id);
    if (telemetry != media_.media_telemetry_by_job.end()) {
        const MediaImportTelemetry& counts = telemetry->second;
        if (observer_) observer_->file_completing(*item, counts);
        std::int64_t remote = 0;
        std::int64_t unknown = 0;
        try {
            // Counts the whole dialog, so in a single-dialog import the figures include the
            // utterances of earlier files. They serve only the log line.
            for (const core::Utterance& utterance : context_.repository.list_utterances(item->dialog_id)) {
                if (utterance.source != core::Source::remote) continue;
                remote += 1;
                unknown += utterance.speaker_id ? 0 : 1;
            }
        } catch (const std::exception& error) {
            // When the listing fails, the log line below still appears, with both counts at zero.
            core::log_quietly(spdlog::level::warn, std::string("failed to count imported utterances: ") + error.what());
        }
        core::get_logger()->info(
            "media file completed job_id={} file={} planned={} completed={} saved={} failed={} empty={} remote={} "
            "unknown={}",
            job_id, item_name(*item), counts.planned_turns, counts.completed_turns, counts.saved_turns,
            counts.failed_turns, counts.empty_turns, remote, unknown);
        core::get_logger()->info(
            "media adaptive summary job_id={} target_workers={} max_reached={} stable={} oom_events={}", job_id,
            media_.media_import_max_inflight_turns,
            std::max<std::int64_t>(counts.max_reached_workers, media_.media_import_max_reached_workers),
            std::max<std::int64_t>(counts.stable_workers, media_.media_import_last_stable_worker_limit),
            counts.oom_events);
    }
    peers_.pipeline.finish_processing_job(job_id);
    // Has to come before the next submission: called afterwards, it would wipe the units and audio
    // path set for the next file.
    forget_current_file();
    reload_dialog_list();
    reload_.load_speakers();
    submit_next_media_file();
}

// Lifts a pause and restarts whatever has nothing in flight to carry it on: queued units first,
// else the next file when none is open. An open file with no queued units gets no push here, as
// its outstanding answers move it on.
void MediaImportController::resume_media_import() {
    if (!media_.importing_media) return;
    media_.import_paused = false;
    media_.media_import_pause_reason.reset();
    set_status("Импорт продолжается");
    reload_.refresh_transport_state();
    if (!media_.media_turn_queue.empty()) {
        submit_media_turns();
    } else if (!media_.media_import_current_item) {
        submit_next_media_file();
    }
}

// Clears both queues so that nothing new starts, then ends according to what is in flight. Cloud
// calls, or no units at all, end the import at once; chunked units are asked to stop after their
// current block; ordinary turns are left to come back.
void MediaImportController::request_stop_media_import() {
    if (!media_.importing_media) return;
    // The modes are read while the active turns are still there; finishing the import clears them.
    bool whole_file_in_flight = false;
    std::vector<std::string> chunk_jobs;
    for (const auto& [key, unit] : media_.media_active_turns) {
        if (unit->mode == media_turn_mode::ATTRIBUTED_FILE) whole_file_in_flight = true;
        if (unit->mode == media_turn_mode::ATTRIBUTED_CHUNKS) chunk_jobs.push_back(key.first);
    }
    media_.import_stop_requested = true;
    media_.import_paused = false;
    media_.media_import_pause_reason.reset();
    // A reason left by an earlier stop would otherwise replace the plain "Импорт остановлен" at
    // the finish.
    media_.media_import_stop_reason.reset();
    media_.media_import_queue.clear();
    media_.media_turn_queue.clear();
    set_status("Останавливаю импорт");
    reload_.refresh_transport_state();
    if (!cloud_.cloud_media_turn_keys.empty()) {
        // Cloud calls are not waited for: the import ends now, the calls not yet started are
        // cancelled, and a late answer finds its turn gone.
        const std::map<TurnKey, std::shared_ptr<BackgroundTask>> calls = cloud_.cloud_media_futures;
        // This clears cloud_media_futures, which is why the calls were copied above: afterwards
        // the member would have nothing left to cancel.
        finish_media_import(true);
        for (const auto& [key, call] : calls) {
            if (call) call->cancel();
        }
        return;
    }
    if (!chunk_jobs.empty()) {
        bool accepted = false;
        if (const auto service = peers_.readiness.transcription_service()) {
            // The call stands left of the ||, so every job is asked to cancel; the other way
            // round, the first acceptance would short-circuit the rest.
            for (const std::string& job_id : chunk_jobs) accepted = service->cancel_attributed_chunks(job_id) || accepted;
        }
        // One accepted cancellation is enough to wait: the import stays open until the answer for
        // the running block arrives.
        if (accepted) {
            set_status("Останавливаю после текущего блока");
            return;
        }
    }
    // With two ordinary turns in flight all three conditions are false, and the finish is left to
    // finish_if_idle_after_stop(). A whole-file unit is not waited for: the import ends now and
    // its record goes with it.
    if (whole_file_in_flight || !chunk_jobs.empty() || media_.media_active_turns.empty()) finish_media_import(true);
}

// Does not test the stop flag itself, so callers must do so. While any unit is still in flight it
// does nothing.
void MediaImportController::finish_if_idle_after_stop() {
    if (media_.importing_media && media_.media_active_turns.empty()) finish_media_import(true);
}

// Ends the import in a fixed order: tell the observer, save what the final texts need, replace the
// services, reset the records and flags, then refresh the window. The refresh comes after the
// flags because the operation state reads them.
void MediaImportController::finish_media_import(bool stopped) {
    // Comes first, since the observer reads the importing flag and warnings that the lines below
    // move out or reset.
    if (observer_) observer_->finishing(media_, stopped);
    const bool was_importing = media_.importing_media;
    // Moved out, with the stop reason and total copied, because reset_import_records() empties all
    // three before the final texts are built.
    const std::vector<std::string> warnings = std::move(media_.media_import_warnings);
    const std::optional<std::string> stop_reason = media_.media_import_stop_reason;
    const std::int64_t total = media_.media_import_total;

    // A failed replacement is only logged. Letting the exception out would skip the resets below
    // and leave the window marked as importing.
    try {
        peers_.services.replace_media_import_service();
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, std::string("failed to replace the media import service: ") +
                                                  error.what());
    }
    // While the window is listening, the transcription service is left in place; the same goes for
    // a finish with no import running.
    if (was_importing && !operation_.listening()) {
        try {
            // The next operation loads its model again, in a fresh live-mode service.
            peers_.readiness.replace_transcription_service(true);
        } catch (const std::exception& error) {
            core::log_quietly(spdlog::level::err, std::string("failed to replace the transcription service: ") +
                                                      error.what());
        }
    }
    peers_.pipeline.clear_processing_jobs(core::ProcessingKind::media_import);
    reset_import_records();  // with the current file's extracted audio
    reset_media_adaptive_workers();
    // reset_import_records() does not touch this flag, so it has to be cleared here.
    media_.importing_media = false;
    cloud_.cloud_operation_active = false;

    reload_.refresh_transport_state();
    reload_dialog_list();
    reload_.load_speakers();

    QProgressBar* bar = widgets_.media_import_progress;
    if (!stopped) {
        set_status("Импорт завершен");
        show_import_bar(100, "Распознавание: завершено");
    } else if (stop_reason) {
        set_status(*stop_reason);
        // A stopped import keeps the bar's last value; only a full run sets it to 100.
        show_import_bar(bar->value(), *stop_reason);
    } else {
        set_status("Импорт остановлен");
        show_import_bar(bar->value(), "Распознавание: остановлено");
    }
    bar->hide();
    core::get_logger()->info("media import finished files={} stopped={} warnings={}", total, stopped,
                             warnings.size());
    // Comes last, so that whatever runs while the popup is open finds the import already reset. A
    // stopped import gets no popup, only the count in the log.
    if (!stopped && !warnings.empty()) context_.popups.show_warning(warnings_text(warnings));
}

// Only marks the stop and empties the queues. Units in flight remain, so the import still needs
// finish_media_import(), either from the caller or once the last unit is back.
void MediaImportController::stop_import(std::string reason) {
    media_.import_stop_requested = true;
    media_.media_import_stop_reason = std::move(reason);
    media_.media_import_queue.clear();
    media_.media_turn_queue.clear();
}

// Clears the records of the whole import and, through forget_current_file(), those of the file
// under way. The worker limits are left to reset_media_adaptive_workers().
void MediaImportController::reset_import_records() {
    media_.import_paused = false;
    media_.import_stop_requested = false;
    media_.media_import_pause_reason.reset();
    media_.media_import_stop_reason.reset();
    media_.media_import_queue.clear();
    media_.media_import_total = 0;
    media_.media_import_done_count = 0;
    media_.media_import_single_dialog = false;
    media_.media_import_timeline_offset = 0.0;
    media_.media_import_warnings.clear();
    media_.media_import_completed_weight = 0.0;
    media_.media_import_total_weight = 0.0;
    media_.media_import_item_by_job.clear();
    media_.media_telemetry_by_job.clear();
    media_.media_import_warmed_turn_slots = 0;
    forget_current_file();
}

// Once the active turns and their generations are gone, a late answer for this file no longer
// matches a unit in flight. The import-wide totals, warnings and telemetry are kept for the files
// that follow.
void MediaImportController::forget_current_file() {
    cleanup_current_media_audio();
    media_.media_turn_queue.clear();
    media_.media_active_turns.clear();
    media_.media_turn_submission_generation.clear();
    cloud_.cloud_media_turn_keys.clear();
    cloud_.cloud_media_futures.clear();
    media_.media_import_current_item.reset();
    media_.media_current_duration_seconds = 0.0;
    media_.media_current_turn_total = 0;
    media_.media_current_turn_done = 0;
}

void MediaImportController::cleanup_current_media_audio() {
    const std::optional<std::string> path = std::move(media_.media_current_temp_audio_path);
    // Needed after the move: a moved-from optional still holds a value, so the state would go on
    // claiming an audio path.
    media_.media_current_temp_audio_path.reset();
    remove_temporary_audio_path(path);
}

void MediaImportController::show_import_bar(int value, const std::string& text) {
    QProgressBar* bar = widgets_.media_import_progress;
    bar->setValue(value);
    bar->setFormat(context_.t(text));
}

void MediaImportController::update_media_import_progress(const std::string& stage, const std::string& current_name) {
    const std::int64_t total = media_.media_import_total;
    // Without an import the bar goes to the idle text at zero, which also avoids a "1/0"-like file
    // number.
    if (total <= 0) {
        show_import_bar(0, "Распознавание: idle");
        return;
    }
    // Places the bar by the count of finished files alone; progress inside the current file goes
    // through the weighted form used below.
    show_import_bar(media_import_bar_value(media_.media_import_done_count, total),
                    stage_text(media_, stage, current_name));
}

// Places the bar by a job's own progress event. Unlike the update above it ignores events when no
// import runs, so one arriving after the finish cannot overwrite the final text.
void MediaImportController::update_media_import_progress_from_event(const core::ProcessingProgress& progress) {
    const std::int64_t total = media_.media_import_total;
    if (total <= 0) return;
    MediaItemPointer item = media_.media_import_current_item;
    const auto by_job = media_.media_import_item_by_job.find(progress.job_id);
    // The event's own job decides which file is named and weighted; the current file is only the
    // fallback.
    if (by_job != media_.media_import_item_by_job.end()) item = by_job->second;
    // Turns a percentage into a share of the file: 45 becomes 0.45.
    const double fraction = static_cast<double>(progress.progress_percent()) / 100.0;
    std::string text = stage_text(media_, stage_label(progress.stage), item ? item_name(*item) : progress.label);
    if (progress.detail && !progress.detail->empty()) text += " · " + *progress.detail;
    show_import_bar(media_import_bar_value(bar_standing(media_, item), fraction), text);
}

void MediaImportController::update_media_turn_progress(const MediaTurnQueueItem& unit) {
    const auto telemetry = media_.media_telemetry_by_job.find(unit.media_item.job_id.value_or(""));
    // A job without telemetry shows zero failed and empty units.
    const MediaImportTelemetry counts =
        telemetry == media_.media_telemetry_by_job.end() ? MediaImportTelemetry{} : telemetry->second;
    // Reads like "a.wav · готово 3/10 · failed 1 · empty 0": the done count comes from the current
    // file's state, the total from the unit.
    show_transcription_progress(item_name(unit.media_item) + " · готово " +
                                std::to_string(media_.media_current_turn_done) + "/" +
                                std::to_string(unit.total_turns) + " · failed " + std::to_string(counts.failed_turns) +
                                " · empty " + std::to_string(counts.empty_turns));
}

void MediaImportController::show_transcription_progress(const std::string& detail) {
    if (media_.media_import_total <= 0) {
        update_media_import_progress("транскрибация", detail);  // the idle bar
        return;
    }
    // The file's done units in the share its units' own progress events report, so that the bar
    // moves on with every unit instead of falling back to where the file began.
    const double fraction = static_cast<double>(recognition::transcribing_percent(
                                media_.media_current_turn_done, media_.media_current_turn_total)) /
                            100.0;
    // Uses the same weighted standing as the event-driven update, so both move the bar on one
    // scale.
    show_import_bar(media_import_bar_value(bar_standing(media_, media_.media_import_current_item), fraction),
                    stage_text(media_, "транскрибация", detail));
}

}  // namespace tindrel::ui
