// The file loop of an import: its start (durations, counters, services), the submission of each
// file's analysis to the media import service, and a file whose analysis failed.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QProgressBar>

#include "core/errors.h"
#include "core/exception_text.h"
#include "core/logging.h"
#include "core/memory_probe.h"
#include "core/wall_clock.h"
#include "core/worker_policy.h"
#include "recognition/media/audio_streams.h"
#include "recognition/media/media_import_service.h"
#include "recognition/transcription_service.h"
#include "ui/processing/media_import_controller.h"
#include "ui/processing/media_temporary_audio.h"
#include "ui/processing/media_import_progress.h"
#include "ui/processing/processing_pipeline.h"

namespace tindrel::ui {

namespace fs = std::filesystem;

namespace {

constexpr const char* MEDIA_JOB_PREFIX = "media";
constexpr const char* MEDIA_EXECUTOR_NOT_STARTED_MESSAGE = "Media import executor did not start.";

// A failed probe is logged and gives no duration, so the file is still imported and merely weighs
// 1 in the bar.
std::optional<double> probed_duration(const fs::path& path) {
    try {
        return recognition::probe_media_duration_seconds(path);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::warn, std::string("media duration probe failed: ") + error.what());
        return std::nullopt;
    }
}

}  // namespace

void MediaImportController::start_media_import(std::vector<MediaImportQueueItem> items, bool single_dialog,
                                               std::optional<std::int64_t> select_dialog_id) {
    // Returns before anything is reset, so an empty selection leaves the existing import records
    // as they are.
    if (items.empty()) {
        context_.popups.show_info("Нет файлов для импорта.");
        return;
    }
    // The plans of one container share its file: it is probed once.
    std::map<fs::path, std::optional<double>> durations;
    for (MediaImportQueueItem& item : items) {
        if (item.duration_seconds) continue;
        auto known = durations.find(item.media_path);
        // An absent duration is stored as well, so a file whose probe failed is not probed again
        // for its other plans.
        if (known == durations.end()) known = durations.emplace(item.media_path, probed_duration(item.media_path)).first;
        item.duration_seconds = known->second;
    }
    reset_import_records();  // with the last file's extracted audio
    media_.media_import_total = static_cast<std::int64_t>(items.size());
    media_.media_import_single_dialog = single_dialog;
    media_.media_import_base_started_at = core::wall_clock_seconds();
    // The weight is read before the item is moved into the queue. Files of 90 s, 0.4 s and unknown
    // length add up to 90 + 1 + 1 = 92.
    for (MediaImportQueueItem& item : items) {
        media_.media_import_total_weight += media_item_weight(item.duration_seconds);
        media_.media_import_queue.push_back(std::make_shared<const MediaImportQueueItem>(std::move(item)));
    }

    const std::string& model = file_model();
    const recognition::WhisperRuntime runtime = peers_.services.runtime_for_model(model);
    runtime_label_ = runtime.label;
    refresh_media_import_worker_limit(model);
    reset_media_adaptive_workers();

    // The import's units follow this snapshot until it ends.
    cloud_.cloud_operation_active = cloud_account_ != nullptr && cloud_account_->cloud_processing_active();
    // Has to be set before the first submission: submit_next_media_file returns at once without
    // it, and on_media_import_failed drops failures as orphans.
    media_.importing_media = true;
    update_media_import_progress("анализ голосов", "");
    widgets_.media_import_progress->show();
    reload_.load_dialogs(select_dialog_id, true);
    reload_.refresh_transport_state();

    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1 in the
    // logged value.
    core::get_logger()->info(
        "media import resources model={} runtime={} reason={} cpu_count={} available_memory_mb={} "
        "target_workers={} adaptive_limit={} unsafe={} files={}",
        model, runtime.label, runtime.reason, std::max(1U, std::thread::hardware_concurrency()),
        available_memory_text(), media_.media_import_max_inflight_turns,
        media_.media_import_adaptive_limit, core::unsafe_transcription_workers_allowed(), media_.media_import_total);

    try {
        // An existing service is kept and only a missing one is created. started() is checked
        // after start(), so a service that did not come up ends the import here, before a file is
        // taken off the queue.
        if (!peers_.services.media_import_service()) peers_.services.replace_media_import_service();
        const auto media_service = peers_.services.media_import_service();
        if (media_service) media_service->start();
        if (!media_service || !media_service->started()) throw std::runtime_error(MEDIA_EXECUTOR_NOT_STARTED_MESSAGE);
        // With recognition in the cloud no model was loaded; a local fallback replaces this one.
        if (!peers_.readiness.transcription_service()) peers_.readiness.replace_transcription_service(false);
        const auto transcription = peers_.readiness.transcription_service();
        if (transcription) transcription->start();
        if (!transcription || !transcription->started()) {
            throw std::runtime_error(recognition::EXECUTOR_NOT_STARTED_MESSAGE);
        }
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err,
                          "failed to start the import services\n" + core::exception_trace(std::current_exception()));
        // Ends as a stop whose reason is the error, so the import never reads as completed.
        const std::string message = error.what();
        media_.import_stop_requested = true;
        media_.media_import_stop_reason = message;
        finish_media_import(true);
        context_.popups.show_critical(message);
        return;
    }
    submit_next_media_file();
}

// Takes at most one file off the queue per call, so files are analysed one after another and
// whoever finishes a file must call this again. The order of the checks matters: a stop is seen
// before a pause, so a paused import can still be ended, and a pause is seen before the empty
// queue, so a paused import does not finish by itself.
void MediaImportController::submit_next_media_file() {
    if (!media_.importing_media) return;
    if (media_.import_stop_requested) {
        finish_media_import(true);
        return;
    }
    if (media_.import_paused) {
        set_status("Импорт на паузе");
        reload_.refresh_transport_state();
        return;
    }
    if (media_.media_import_queue.empty()) {
        finish_media_import(false);
        return;
    }
    // Queued items are const and shared, so the item is copied to receive its job id. The copy is
    // made before the erase, which may release the queued one.
    MediaImportQueueItem next = *media_.media_import_queue.front();
    media_.media_import_queue.erase(media_.media_import_queue.begin());
    const std::string job_id = ProcessingPipeline::new_job_id(MEDIA_JOB_PREFIX);
    next.job_id = job_id;
    const auto item = std::make_shared<const MediaImportQueueItem>(std::move(next));
    // The item is registered under its job before the analysis is submitted, because a failure can
    // be signalled from within this very call and is matched against the current item's job id.
    media_.media_import_current_item = item;
    media_.media_import_item_by_job[job_id] = item;
    media_.media_telemetry_by_job[job_id] = MediaImportTelemetry{};
    peers_.pipeline.record_job_dialog(job_id, item->dialog_id);

    // Failed files count as done too, so after two finished files, good or bad, the third shows as
    // 3.
    const std::int64_t index = media_.media_import_done_count + 1;
    const std::string name = item_name(*item);
    set_status("Импорт " + std::to_string(index) + "/" + std::to_string(media_.media_import_total) + ": " + name +
               " · " + file_model() + " · " + runtime_label_ + " · workers " +
               std::to_string(media_.media_import_adaptive_limit) + "→" +
               std::to_string(media_.media_import_max_inflight_turns) + " · adaptive");
    update_media_import_progress("анализ голосов", name);

    // In a single dialog all files share the import's start time and each begins at the running
    // offset; otherwise each file starts its own timeline now, at offset 0.
    const bool one_line = media_.media_import_single_dialog;
    recognition::MediaAnalysisRequest request{
        .media_path = item->media_path,
        .relative_path = name,
        .timeline_started_at = one_line ? media_.media_import_base_started_at : core::wall_clock_seconds(),
        .timeline_offset_seconds = one_line ? media_.media_import_timeline_offset : 0.0,
        .job_id = job_id,
        .dialog_id = item->dialog_id,
        .file_index = index,
        .audio_plan = item->audio_plan,
    };
    // Captures the hub and the item by value rather than the controller, so the callback does not
    // depend on the controller's lifetime.
    const auto done = [hub = hub_, item](const recognition::MediaAnalysisFuture& future) {
        try {
            // get() rethrows what the analysis threw, so a failed analysis reaches the catch below
            // and becomes a media_import_failed signal.
            const core::MediaFileAnalysis analysis = future.get();
            const bool delivered =
                hub->emit([&](AppSignals& signals) { Q_EMIT signals.media_analysis_ready(*item, analysis); });
            // Without a receiver no one takes over the extracted audio, so the temporary file is
            // removed here.
            if (!delivered) remove_temporary_audio_path(analysis.temporary_audio_path);
        } catch (...) {
            const std::string message = core::exception_message(std::current_exception());
            hub->emit([&](AppSignals& signals) { Q_EMIT signals.media_import_failed(*item, message); });
        }
    };
    try {
        auto service = peers_.services.media_import_service();
        if (!service) throw std::runtime_error(MEDIA_EXECUTOR_NOT_STARTED_MESSAGE);
        // The request and the callback are kept as locals, so the same pair can be submitted a
        // second time to the new service. There is one retry only; an error from it is not caught
        // by this inner try.
        try {
            service->submit_analysis(request, done);
        } catch (const core::BrokenPoolError&) {
            // A worker that died with an earlier file leaves its service refusing every file.
            core::log_quietly(spdlog::level::warn, "media import worker is gone; replacing the media import service");
            peers_.services.replace_media_import_service();
            service = peers_.services.media_import_service();
            if (!service) throw std::runtime_error(MEDIA_EXECUTOR_NOT_STARTED_MESSAGE);
            service->submit_analysis(request, done);
        }
        if (observer_) observer_->analysis_submitted(*item);
    } catch (const std::exception& error) {
        core::log_quietly(spdlog::level::err, "failed to submit media analysis job_id=" + job_id + ": " + error.what());
        // Reported through the same signal as a failed analysis, so both kinds of failure take one
        // path.
        Q_EMIT context_.app_signals.media_import_failed(*item, error.what());
    }
}

void MediaImportController::on_media_import_failed(const MediaImportQueueItem& item, const std::string& message) {
    if (context_.closing.load()) return;
    // Pending events are processed before the current item is looked at, so the check below sees
    // the state they leave behind.
    peers_.pipeline.drain_processing_events();
    // This is a reference to the member, not a copy: it turns null at the reset below, so every
    // use of the item has to come before that.
    const auto& current = media_.media_import_current_item;
    // A failure that arrives after the import has ended or moved on to another file must not
    // count: it would advance the counters twice and start a further file too early.
    if (!media_.importing_media || !current || current->job_id != item.job_id) {
        core::get_logger()->info("ignoring orphan media failure job_id={}", item.job_id.value_or(""));
        return;
    }
    media_.media_import_done_count += 1;
    // Uses the same weight function as the total built at the start, so a failed file moves the
    // bar by exactly the share it was given there.
    media_.media_import_completed_weight += media_item_weight(current->duration_seconds);
    media_.media_import_warnings.push_back(item_name(*current) + ": " + message);
    reload_dialog_list();
    if (current->job_id) peers_.pipeline.mark_job_failed(*current->job_id, message);
    media_.media_import_current_item.reset();
    // One failed file does not end the import: it leaves a warning and the next file follows, or
    // the import finishes when the queue is empty.
    submit_next_media_file();
}

}  // namespace tindrel::ui
